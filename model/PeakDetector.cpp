/*
 * Finds peaks in a signal fed one sample per call and turns the distance between successive peaks
 * into an interval in milliseconds. The plain detector compares the raw sample with a filtered
 * baseline, while the interval detector first turns the sample into smoothed slope energy through
 * a chain of filters. Both then share one path: peakStateStep decides whether a peak has ended,
 * and updateIntervalHistory folds its interval into a running average when a span is configured. A
 * lost signal is marked by -1 in the interval and the average, which also makes the history start
 * over. An init function has to run before the first step, and the free function has to match it.
 */
#include "PeakDetector.h"

#include "CSLog.h"

#include <cstdlib>
#include <cstring>

namespace com_kelmo::model {

namespace {

const char* const SOURCE = "PeakDetector";

// The detector never reads a clock: each step stands for 12 ms, so peaks 50 samples apart give 600
// ms. Callers have to feed samples at that rate.
constexpr float STEP_MS = 12.0f;
constexpr float PEAK_RATIO = 0.3f;
constexpr float THRESHOLD_OFFSET = 0.2f;  // setThreshold adds it to the caller's value

// flatLimit, minRise and timeout are counts of samples, not milliseconds. A spanMs of 0 means no
// history: the latest interval is reported instead of an average.
struct Settings {
    float spanMs;
    int32_t historySize;
    float threshold;
    int32_t flatLimit;
    int32_t movingAverageSize;
    int32_t minRise;
    int32_t timeout;
};

constexpr Settings PLAIN_DEFAULTS{10000.0f, 32, 25.0f, 300, 0, 16, 2600};
constexpr Settings INTERVAL_DEFAULTS{0.0f, 32, 0.2f, 300, 12, 8, 300};

constexpr float BAND_PASS_A[5] = {0.0f, -2.33f, 2.4012f, -1.3072f, 0.3463f};
constexpr float BAND_PASS_B[5] = {0.0919f, 0.0f, -0.1838f, 0.0f, 0.0919f};
// The weights are antisymmetric and sum to 0, so a constant input gives no output once the
// filter's history is full.
constexpr float SLOPE[7] = {0.16155155f, -0.1577147f, -0.3154294f, 0.0f, 0.3154294f, 0.1577147f, -0.16155155f};
// These weights sum to about 0.962, so a steady level of 100 has a baseline near 96.2 and stays on
// the "above baseline" side in peakStateStep.
constexpr float BASELINE_SMOOTHING[9] = {-0.047845595f, 0.079539545f, -0.120791875f, 0.15238775f, 0.8357603f,
                                         0.15238775f,   -0.120791875f, 0.079539545f, -0.047845595f};
// Only the oldest weight is set: the baseline is the sample of 8 steps (96 ms) ago, so "above
// baseline" means "not lower than it was then".
constexpr float BASELINE_DELAY[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

int refuse() {
    CS_ARGCHECK_TRACE(SOURCE);
    return -1;
}

float* allocateFloats(int32_t n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

// Ring slot of the sample k steps before slot i, in a ring of r slots.
int32_t ringSlot(int32_t i, int32_t k, int32_t r) { return ((i - k) % r + r) % r; }

// With a config, spanMs is taken even when it is 0, which switches the averaging off. The other
// fields replace a default only when positive.
Settings settingsFrom(const Settings& defaults, const PeakDetectorConfig* config) {
    Settings s = defaults;
    if (config == nullptr) {
        return s;
    }
    s.spanMs = static_cast<float>(config->spanMs);
    if (config->historySize > 0) s.historySize = config->historySize;
    if (config->threshold > 0.0f) s.threshold = config->threshold;
    if (config->flatLimit > 0) s.flatLimit = config->flatLimit;
    if (config->movingAverageSize > 0) s.movingAverageSize = config->movingAverageSize;
    if (config->minRise > 0) s.minRise = config->minRise;
    if (config->timeout > 0) s.timeout = config->timeout;
    return s;
}

int32_t historyCount(PeakDetector* d) { return d->history.getCount != nullptr ? d->history.getCount(&d->history) : 0; }

int appendInterval(PeakDetector* d, float interval) {
    if (d->history.insert == nullptr) {
        return -1;
    }
    return d->history.insert(&d->history, -1, &interval);
}

// The operations both variants share.
int getIntervalOp(PeakDetector* d, float* out) {
    if (d == nullptr || out == nullptr) {
        return refuse();
    }
    // An interval of -1 is a valid answer meaning the signal was lost, and is returned with 0 even
    // before two peaks were seen. The return value -1 means there is no answer yet.
    if (d->state.peakCount >= 2 || d->state.interval == -1.0f) {
        *out = d->spanMs > 0.0f ? d->averageMs : d->state.interval;
        return 0;
    }
    return -1;  // nothing measured yet
}

int32_t getPeakCountOp(PeakDetector* d) {
    if (d == nullptr) {
        return refuse();
    }
    return d->state.peakCount;
}

// Init stores the configured threshold without the offset, so a configured 25 stays 25, but
// passing 25 here gives 25.2.
int setThresholdOp(PeakDetector* d, float threshold) {
    if (d == nullptr) {
        return refuse();
    }
    d->threshold = threshold + THRESHOLD_OFFSET;
    return 0;
}

// Steps 2 and 3 of both variants: peak state, then the history when an interval was measured.
int measure(PeakDetector* d, float signal, float baseline, float* v) {
    // v arrives as the last interval, or -1 once the candidate has outlasted the timeout. When an
    // interval was just measured, the history replaces v with the average.
    int r = peakStateStep(d, signal, baseline, v);
    if (r == 1 && updateIntervalHistory(d, *v, v) != 0) {
        return -1;
    }
    return r < 0 ? -1 : 0;
}

// The -1 lasts: peakStateStep hands the stored interval back on later steps, so the result stays
// lost until another interval is measured. The -1 in averageMs tells updateIntervalHistory to
// empty the history first.
void clearResultWhenLost(PeakDetector* d, float v) {
    if (d->flatCount >= d->flatLimit || v == -1.0f) {
        d->state.interval = -1.0f;
        d->averageMs = -1.0f;
    }
}

int intervalStep(PeakDetector* d, float sample) {
    if (d == nullptr) {
        return refuse();
    }
    float e = 0.0f;
    // The order matters: squaring makes rising and falling slopes count alike, and the average
    // then merges them into one hump. A failing stage stops the chain, so the later filters do not
    // advance.
    if (iirFilterStep(&d->bandPass, sample, &e) != 0 || firFilterStep(&d->slopeFilter, e, &e) != 0 ||
        movingAverageStep(&d->energy, e * e, &e) != 0) {
        return -1;
    }
    float s = e * 1.5f;
    float b = 0.0f;
    if (firFilterStep(&d->baselineFilter, s, &b) != 0) {
        return -1;
    }
    float v = 0.0f;
    if (measure(d, s, b, &v) != 0) {
        return -1;
    }
    // Here the threshold is compared with the baseline of the energy, and peakStateStep uses the
    // same threshold as a minimum peak height. Changing it moves both.
    if (b <= d->threshold) {
        d->flatCount += 1;
    } else {
        d->flatCount = 0;
    }
    clearResultWhenLost(d, v);
    return 0;
}

int plainStep(PeakDetector* d, float sample) {
    if (d == nullptr) {
        return refuse();
    }
    float b = 0.0f;
    if (firFilterStep(&d->baselineFilter, sample, &b) != 0) {
        return -1;
    }
    float v = 0.0f;
    if (measure(d, sample, b, &v) != 0) {
        return -1;
    }
    const PeakState& st = d->state;
    // Flatness is judged on the swing of the current candidate: with a threshold of 25, a signal
    // between 80 and 100 counts as flat. Until both extremes are set, flatCount is left alone.
    if (st.curMax != PEAK_UNSET_MAX && st.curMin != PEAK_UNSET_MIN) {
        float range = st.curMax - st.curMin;
        if (-d->threshold <= range && range <= d->threshold) {
            d->flatCount += 1;
        } else {
            d->flatCount = 0;
        }
    }
    clearResultWhenLost(d, v);
    return 0;
}

// The part both inits share: settings, history, operations cleared, baseline filter, state.
int initCommon(PeakDetector* d, const Settings& s, const float* baselineSet) {
    d->stepMs = STEP_MS;
    d->flatCount = 0;
    d->spanMs = s.spanMs;
    d->threshold = s.threshold;
    d->flatLimit = s.flatLimit;
    d->historyTotalMs = 0.0f;
    d->averageMs = 0.0f;
    d->step = nullptr;
    d->getInterval = nullptr;
    d->getPeakCount = nullptr;
    d->setThreshold = nullptr;
    // Zeroed even without a span, so that historyCount and appendInterval find null operations
    // instead of leftover memory.
    std::memset(&d->history, 0, sizeof(d->history));
    if (d->spanMs > 0.0f && initORVAArrayOf<float>(&d->history, s.historySize, s.historySize / 2) != 0) {
        return -1;
    }
    // Order 8 gives nine coefficients, the length of both baseline sets; the copy below relies on
    // it.
    if (initFirFilter(&d->baselineFilter, 8) != 0) {
        if (d->spanMs > 0.0f) freeORVAArray(&d->history);
        return -1;
    }
    std::memcpy(d->baselineFilter.coefficients, baselineSet, sizeof(BASELINE_SMOOTHING));
    // Settings are positive here, so the state cannot refuse them.
    initPeakState(&d->state, d->stepMs, s.minRise, s.timeout);
    d->getInterval = getIntervalOp;
    d->getPeakCount = getPeakCountOp;
    d->setThreshold = setThresholdOp;
    return 0;
}

// spanMs tells whether a history was made, so it must not change between init and free. Results
// are combined with OR, so one failure does not keep the remaining parts from being freed.
int freeVariant(PeakDetector* d, bool intervalVariant) {
    if (d == nullptr) {
        return refuse();
    }
    int result = 0;
    if (d->spanMs > 0.0f) {
        result |= freeORVAArray(&d->history);
    }
    if (intervalVariant) {
        result |= freeIirFilter(&d->bandPass);
        result |= freeFirFilter(&d->slopeFilter);
        result |= freeMovingAverage(&d->energy);
    }
    result |= freeFirFilter(&d->baselineFilter);
    result |= resetPeakState(&d->state);
    d->step = nullptr;
    d->getInterval = nullptr;
    d->getPeakCount = nullptr;
    return result;
}

}  // namespace

// ---- filters ------------------------------------------------------------------------------

int initIirFilter(IirFilter* f, int32_t order) {
    if (f == nullptr || order <= 0) {
        return refuse();
    }
    int32_t r = order + 1;
    float* a = allocateFloats(r);
    float* b = allocateFloats(r);
    float* x = allocateFloats(r);
    float* y = allocateFloats(r);
    // Freeing a null pointer does nothing, so all four can be released whichever allocation
    // failed. The filter itself is not written in that case.
    if (a == nullptr || b == nullptr || x == nullptr || y == nullptr) {
        std::free(a);
        std::free(b);
        std::free(x);
        std::free(y);
        return -1;
    }
    *f = IirFilter{order, a, b, x, y, 0};
    return 0;
}

int initFirFilter(FirFilter* f, int32_t order) {
    if (f == nullptr || order <= 0) {
        return refuse();
    }
    float* coefficients = allocateFloats(order + 1);
    float* history = allocateFloats(order + 1);
    if (coefficients == nullptr || history == nullptr) {
        std::free(coefficients);
        std::free(history);
        return -1;
    }
    *f = FirFilter{order, coefficients, history, 0.0f, 0};
    return 0;
}

int initMovingAverage(MovingAverage* m, int32_t size) {
    if (m == nullptr || size <= 0) {
        return refuse();
    }
    float* values = allocateFloats(size);
    if (values == nullptr) {
        return -1;
    }
    *m = MovingAverage{size, values, 0.0f, 0};
    return 0;
}

int freeIirFilter(IirFilter* f) {
    if (f == nullptr) {
        return refuse();
    }
    std::free(f->a);
    std::free(f->b);
    std::free(f->x);
    std::free(f->y);
    *f = IirFilter{};
    return 0;
}

int freeFirFilter(FirFilter* f) {
    if (f == nullptr) {
        return refuse();
    }
    std::free(f->coefficients);
    std::free(f->history);
    *f = FirFilter{};
    return 0;
}

int freeMovingAverage(MovingAverage* m) {
    if (m == nullptr) {
        return refuse();
    }
    std::free(m->values);
    *m = MovingAverage{};
    return 0;
}

// y[n] = sum over k of b[k] x[n-k] - a[k] y[n-k]; for k = 0 the output slot still holds the
// output of order + 1 samples before (a[0] is 0 in every set used here).
int iirFilterStep(IirFilter* f, float sample, float* out) {
    if (f == nullptr || f->order <= 0 || f->a == nullptr || f->b == nullptr || f->x == nullptr || f->y == nullptr) {
        return refuse();
    }
    int32_t r = f->order + 1;
    int32_t i = f->count % r;
    f->x[i] = sample;
    float sum = 0.0f;
    // Walks from the newest sample back around the ring. With order 4 and count 7 the newest slot
    // is 2, and k = 3 wraps to slot 4, which was written at count 4.
    for (int32_t k = 0; k < r; ++k) {
        int32_t j = ringSlot(i, k, r);
        sum += f->b[k] * f->x[j] - f->a[k] * f->y[j];
    }
    f->y[i] = sum;
    f->count += 1;
    if (out != nullptr) *out = sum;
    return 0;
}

int firFilterStep(FirFilter* f, float sample, float* out) {
    if (f == nullptr || f->order <= 0 || f->coefficients == nullptr || f->history == nullptr) {
        return refuse();
    }
    int32_t r = f->order + 1;
    int32_t i = f->count % r;
    f->history[i] = sample;
    float sum = 0.0f;
    for (int32_t k = 0; k < r; ++k) {
        sum += f->coefficients[k] * f->history[ringSlot(i, k, r)];
    }
    f->output = sum;
    f->count += 1;
    if (out != nullptr) *out = sum;
    return 0;
}

// The divisor is the full size from the first sample on, with zeros for slots not yet filled: with
// size 12, a first sample of 6 averages 0.5. Summing the whole ring each time keeps rounding
// errors from building up.
int movingAverageStep(MovingAverage* m, float sample, float* out) {
    if (m == nullptr || m->size <= 0 || m->values == nullptr) {
        return refuse();
    }
    int32_t i = m->count % m->size;
    m->values[i] = sample;
    float sum = 0.0f;
    for (int32_t k = 0; k < m->size; ++k) {
        sum += m->values[ringSlot(i, k, m->size)];  // newest first
    }
    m->average = sum / static_cast<float>(m->size);
    m->count += 1;
    if (out != nullptr) *out = m->average;
    return 0;
}

// ---- peak state ---------------------------------------------------------------------------

int initPeakState(PeakState* st, float stepMs, int32_t minRise, int32_t timeout) {
    // Written as !(stepMs > 0) so that NaN is refused too.
    if (st == nullptr || !(stepMs > 0.0f) || minRise <= 0) {
        return refuse();
    }
    *st = PeakState{minRise, timeout, -1, PEAK_UNSET_MAX, PEAK_UNSET_MAX, 0, 0.0f, -1, -1,
                    PEAK_UNSET_MIN, PEAK_UNSET_MIN, PEAK_RATIO, stepMs, 0};
    return 0;
}

// stepMs becomes 0, so any interval measured afterwards would be 0; initPeakState has to run
// before the state is used again.
int resetPeakState(PeakState* st) {
    if (st == nullptr) {
        return refuse();
    }
    st->minRise = 0;
    st->peakCount = 0;
    st->sampleIndex = 0;
    st->stepMs = 0.0f;
    st->counter = -1;
    st->prevPeakIndex = -1;
    st->curPeakIndex = -1;
    st->prevPeak = PEAK_UNSET_MAX;
    st->curMax = PEAK_UNSET_MAX;
    st->interval = 0.0f;
    return 0;
}

// Returns 1 when a peak ended and gave an interval, 0 otherwise and -1 on a null detector. A
// negative counter means no candidate is open; otherwise it counts the samples that support the
// candidate, which is judged when the signal falls below the baseline.
int peakStateStep(PeakDetector* d, float s, float b, float* out) {
    if (d == nullptr) {
        return refuse();
    }
    PeakState& st = d->state;
    int result = 0;
    if (s - b >= 0.0f) {
        // curMin kept following the signal below the baseline after the last peak, so prevMin
        // receives the lowest sample since the previous candidate opened. It must be saved before
        // curMin is reset.
        if (st.counter < 0) {  // a new candidate opens
            st.prevPeak = st.curMax;
            st.prevPeakIndex = st.curPeakIndex;
            st.prevMin = st.curMin;
            st.counter = 0;
            st.curMax = PEAK_UNSET_MAX;
            st.curPeakIndex = -1;
            st.curMin = PEAK_UNSET_MIN;
        }
        if (s < st.curMin) {
            st.curMin = s;
        }
        if (s > st.curMax) {
            st.curMax = s;
            st.curPeakIndex = st.sampleIndex;
            // Without an earlier peak to compare with, only new highs count, and any other sample
            // restarts the count. With minRise 16, the first peak needs 16 rising samples in a row
            // (192 ms); once reached, the count is no longer reset.
            if (st.prevPeak == PEAK_UNSET_MAX) {
                st.counter += 1;
            }
        } else if (st.prevPeak == PEAK_UNSET_MAX && st.counter < st.minRise) {
            st.counter = 0;
        }
        if (st.prevPeak != PEAK_UNSET_MAX) {
            // How far the signal has climbed from the last trough towards the last peak.
            float d0 = st.prevPeak - st.prevMin;
            // With a trough of 10 and a peak of 110, a sample of 40 gives level 0.3 and counts,
            // while 39 restarts the count. Equal trough and peak would divide by 0, so that case
            // passes as reached.
            float level = d0 == 0.0f ? st.ratio : (s - st.prevMin) / d0;
            // The second test covers a signal below the last trough but still high: with peak 110,
            // trough 50 and sample 40 the level is negative, yet 40 exceeds 33 and counts.
            if (level >= st.ratio || (level < 0.0f && st.prevPeak * st.ratio < s)) {
                st.counter += 1;
            } else if (st.counter < st.minRise) {
                st.counter = 0;
            }
        }
    } else {
        if (s < st.curMin) {
            st.curMin = s;
        }
        if (st.counter >= st.minRise) {
            // With threshold 25, trough 80 and maximum 100, the rise of 20 is refused. The
            // candidate stays open and keeps its maximum, so it can still grow into a peak.
            if (st.prevMin != PEAK_UNSET_MIN && d->threshold > st.curMax - st.prevMin) {
                st.counter = 0;  // too small to be a peak
            } else {
                st.peakCount += 1;
                // The first peak has no predecessor to measure from, so it is counted without an
                // interval.
                if (st.peakCount > 1) {
                    st.interval = static_cast<float>(st.curPeakIndex - st.prevPeakIndex) * st.stepMs;
                    result = 1;
                }
                st.counter = -1;
            }
        }
    }
    st.sampleIndex += 1;
    if (out != nullptr) {
        *out = st.counter > st.timeout ? -1.0f : st.interval;
    }
    // The distance runs from the peak before the current candidate, not from the candidate's own
    // maximum.
    if (st.sampleIndex - st.prevPeakIndex > st.timeout) {
        // No peak for too long: the next one starts a new measurement.
        st.prevPeak = PEAK_UNSET_MAX;
        st.counter = -1;
        st.prevMin = PEAK_UNSET_MIN;
    }
    return result;
}

// ---- interval history ---------------------------------------------------------------------

int updateIntervalHistory(PeakDetector* d, float v, float* out) {
    // The negated test refuses NaN as well as the -1 that marks a lost signal.
    if (d == nullptr || !(v >= 0.0f)) {
        return refuse();
    }
    if (d->spanMs <= 0.0f) {
        if (out != nullptr) *out = v;
        return 0;
    }
    if (d->averageMs == -1.0f) {  // the signal was lost: start over
        if (d->history.clear != nullptr) d->history.clear(&d->history);
        d->historyTotalMs = 0.0f;
    }
    int32_t n = historyCount(d);
    while (d->historyTotalMs + v > d->spanMs) {
        float* oldest = orvaArrayAt<float>(&d->history, 0);
        if (oldest == nullptr) {
            break;
        }
        float f = *oldest;
        // The oldest interval goes only if more than half the span stays covered. With span 10000,
        // total 9600 and v 800, an oldest of 800 is below 5400 and is dropped; one of 7000 is
        // kept, and the total may then exceed the span.
        if (f >= d->historyTotalMs + v - d->spanMs / 2.0f) {
            break;
        }
        d->history.remove(&d->history, 0);
        d->historyTotalMs -= f;
        // Takes f out of the average without rescanning: three intervals averaging 800 less one of
        // 1000 leave (2400 - 1000) / 2 = 700. For the last one no update is needed, since n = 0
        // below cancels the old average.
        if (n > 1 && d->averageMs != -1.0f) {
            d->averageMs = (static_cast<float>(n) * d->averageMs - f) / static_cast<float>(n - 1);
        }
        n -= 1;
    }
    n = historyCount(d);
    if (appendInterval(d, v) != 0) {
        return -1;
    }
    // n is the count before the insert: two intervals averaging 700 plus a new 1000 give 2400 / 3
    // = 800.
    d->averageMs = d->averageMs == -1.0f
                       ? v
                       : (static_cast<float>(n) * d->averageMs + v) / static_cast<float>(n + 1);
    d->historyTotalMs += v;
    if (out != nullptr) *out = d->averageMs;
    return 0;
}

// Fills an empty history with copies of v so that the average starts there and real intervals
// shift it gradually. With span 6000 and v 800 it stores seven (5600 ms); a measured 1000 then
// displaces one and gives about 829. peakCount is untouched, so this alone does not make
// getInterval answer.
int prefillIntervalHistory(PeakDetector* d, float v) {
    // An interval of 0 would never fill the span.
    if (d == nullptr || !(v > 0.0f) || d->spanMs <= 0.0f || historyCount(d) != 0 || d->historyTotalMs > 0.0f) {
        return refuse();
    }
    while (d->historyTotalMs + v <= d->spanMs) {
        if (appendInterval(d, v) != 0) {
            return -1;
        }
        d->historyTotalMs += v;
    }
    d->averageMs = v;
    return 0;
}

// ---- detectors ----------------------------------------------------------------------------

int initPeakDetector(PeakDetector* d, int32_t mode, const PeakDetectorConfig* config) {
    if (d == nullptr) {
        return refuse();
    }
    Settings s = settingsFrom(PLAIN_DEFAULTS, config);
    // Mode 1 selects the delayed sample as baseline; any other mode selects the smoothing set.
    if (initCommon(d, s, mode == 1 ? BASELINE_DELAY : BASELINE_SMOOTHING) != 0) {
        return -1;
    }
    d->step = plainStep;
    return 0;
}

int initIntervalPeakDetector(PeakDetector* d, const PeakDetectorConfig* config) {
    if (d == nullptr) {
        return refuse();
    }
    Settings s = settingsFrom(INTERVAL_DEFAULTS, config);
    // Emptied before anything can fail, because freeVariant below frees all three filters even if
    // only some were made.
    d->bandPass = IirFilter{};
    d->slopeFilter = FirFilter{};
    d->energy = MovingAverage{};
    if (initCommon(d, s, BASELINE_SMOOTHING) != 0) {
        return -1;
    }
    // Orders 4 and 6 give five and seven coefficients, matching the sets copied below; changing an
    // order means changing its set.
    if (initIirFilter(&d->bandPass, 4) != 0 || initFirFilter(&d->slopeFilter, 6) != 0 ||
        initMovingAverage(&d->energy, s.movingAverageSize) != 0) {
        freeVariant(d, true);  // every part freed, made or not
        return -1;
    }
    std::memcpy(d->bandPass.a, BAND_PASS_A, sizeof(BAND_PASS_A));
    std::memcpy(d->bandPass.b, BAND_PASS_B, sizeof(BAND_PASS_B));
    std::memcpy(d->slopeFilter.coefficients, SLOPE, sizeof(SLOPE));
    d->step = intervalStep;
    return 0;
}

// Unlike a null config, which has span 0 and reports the latest interval, this averages over 6000
// ms.
int initIntervalPeakDetectorDefaults(PeakDetector* d) {
    PeakDetectorConfig config{};
    config.spanMs = 6000;
    config.historySize = 24;
    config.threshold = 0.2f;
    return initIntervalPeakDetector(d, &config);
}

// Pairs with initPeakDetector, which never sets up the band-pass, slope and energy filters; the
// interval variant's free would release them regardless.
int freePeakDetector(PeakDetector* d) { return freeVariant(d, false); }

int freeIntervalPeakDetector(PeakDetector* d) { return freeVariant(d, true); }

}  // namespace com_kelmo::model
