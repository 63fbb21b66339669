// Peak detection: filters, the peak state machine, the interval history and the two variants.
#include "PeakDetector.h"

#include <cmath>

#include "CSLog.h"

#include <new>

namespace com_kelmo::model {

namespace {

const char* const kPeakDetectorSource = "PeakDetector";

constexpr float NO_MAX = -500.0f;
constexpr float NO_MIN = 99999.0f;

constexpr float BAND_PASS_A[5] = {0.0f, -2.33f, 2.4012f, -1.3072f, 0.3463f};
constexpr float BAND_PASS_B[5] = {0.0919f, 0.0f, -0.1838f, 0.0f, 0.0919f};
constexpr float SLOPE[7] = {0.16155155f, -0.1577147f, -0.3154294f, 0.0f, 0.3154294f, 0.1577147f, -0.16155155f};
constexpr float SMOOTHING[9] = {-0.047845595f, 0.079539545f, -0.120791875f, 0.15238775f, 0.8357603f,
                                0.15238775f,   -0.120791875f, 0.079539545f, -0.047845595f};
constexpr float DELAY[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};  // the input of eight samples before

int argFail() {
    CS_ARGCHECK_TRACE(kPeakDetectorSource);
    return -1;
}

float* zeroedFloats(int32_t n) { return new (std::nothrow) float[static_cast<size_t>(n)](); }

// Ring slot of the sample `back` steps before slot i, in a ring of r.
inline int32_t ringSlot(int32_t i, int32_t back, int32_t r) { return ((i - back) % r + r) % r; }

// The slot one step further back than j (0..r-1): what ringSlot gives for one more step, without
// the two divisions on every tap of a filter.
inline int32_t previousSlot(int32_t j, int32_t r) { return j == 0 ? r - 1 : j - 1; }

// ---- operations installed in the record --------------------------------------------------------

int opGetInterval(PeakDetector* d, float* out) {
    if (d == nullptr || out == nullptr) {
        return argFail();
    }
    if (d->state.peakCount >= 2 || d->state.interval == -1.0f) {
        *out = d->spanMs > 0.0f ? d->averageMs : d->state.interval;
        return 0;
    }
    return -1;  // nothing measured yet
}

int32_t opGetPeakCount(PeakDetector* d) { return d == nullptr ? argFail() : d->state.peakCount; }

int opSetThreshold(PeakDetector* d, float x) {
    if (d == nullptr) {
        return argFail();
    }
    d->threshold = x + 0.2f;
    return 0;
}

void invalidate(PeakDetector* d) {
    d->state.interval = -1.0f;
    d->averageMs = -1.0f;
}

// Interval variant: band-pass, slope, energy (squared, averaged) x 1.5, then peaks over a
// smoothed baseline of the energy.
int stepInterval(PeakDetector* d, float sample) {
    if (d == nullptr) {
        return argFail();
    }
    float e = 0.0f;
    if (iirFilterStep(&d->bandPass, sample, &e) != 0 || firFilterStep(&d->slopeFilter, e, &e) != 0 ||
        movingAverageStep(&d->energy, e * e, &e) != 0) {
        return -1;
    }
    const float s = e * 1.5f;
    float b = 0.0f;
    if (firFilterStep(&d->baselineFilter, s, &b) != 0) {
        return -1;
    }
    float v = 0.0f;
    const int r = peakStateStep(d, s, b, &v);
    if (r < 0 || (r == 1 && updateIntervalHistory(d, v, &v) != 0)) {
        return -1;
    }
    d->flatCount = b <= d->threshold ? d->flatCount + 1 : 0;
    if (d->flatCount >= d->flatLimit || v == -1.0f) {
        invalidate(d);
    }
    return 0;
}

// Plain variant: peaks of the raw signal over its baseline; flat while max - min stays within
// the threshold either way.
int stepPlain(PeakDetector* d, float sample) {
    if (d == nullptr) {
        return argFail();
    }
    float b = 0.0f;
    if (firFilterStep(&d->baselineFilter, sample, &b) != 0) {
        return -1;
    }
    float v = 0.0f;
    const int r = peakStateStep(d, sample, b, &v);
    if (r < 0 || (r == 1 && updateIntervalHistory(d, v, &v) != 0)) {
        return -1;
    }
    const PeakState& st = d->state;
    if (st.curMax != NO_MAX && st.curMin != NO_MIN) {
        const float span = st.curMax - st.curMin;
        d->flatCount = (-d->threshold <= span && span <= d->threshold) ? d->flatCount + 1 : 0;
    }
    if (d->flatCount >= d->flatLimit || v == -1.0f) {
        invalidate(d);
    }
    return 0;
}

void setFirCoefficients(FirFilter* f, const float* c) {
    for (int32_t k = 0; k <= f->order; ++k) {
        f->coefficients[k] = c[k];
    }
}

// Common set-up of both variants: settings, history, state and the shared operations.
int initCommon(PeakDetector* d, const PeakDetectorConfig* config, float defaultSpan, float defaultThreshold,
               int32_t defaultMinRise, int32_t defaultTimeout) {
    d->stepMs = 12.0f;
    d->flatCount = 0;
    d->spanMs = config != nullptr ? static_cast<float>(config->spanMs) : defaultSpan;
    const int32_t historySize = config != nullptr && config->historySize > 0 ? config->historySize : 32;
    d->threshold = config != nullptr && config->threshold > 0.0f ? config->threshold : defaultThreshold;
    d->flatLimit = config != nullptr && config->flatLimit > 0 ? config->flatLimit : 300;
    const int32_t minRise = config != nullptr && config->minRise > 0 ? config->minRise : defaultMinRise;
    const int32_t timeout = config != nullptr && config->timeout > 0 ? config->timeout : defaultTimeout;
    d->history = ORVAArray{};
    if (d->spanMs > 0.0f && initORVAArrayOf<float>(&d->history, historySize, historySize / 2) != 0) {
        return -1;
    }
    d->historyTotalMs = 0.0f;
    d->averageMs = 0.0f;
    d->step = nullptr;
    d->getInterval = nullptr;
    d->getPeakCount = nullptr;
    d->setThreshold = nullptr;
    if (initPeakState(&d->state, d->stepMs, minRise, timeout) != 0) {
        if (d->spanMs > 0.0f) {
            freeORVAArray(&d->history);
        }
        return -1;
    }
    return 0;
}

void installOperations(PeakDetector* d, int (*step)(PeakDetector*, float)) {
    d->step = step;
    d->getInterval = opGetInterval;
    d->getPeakCount = opGetPeakCount;
    d->setThreshold = opSetThreshold;
}

}  // namespace

// ---- filters ----------------------------------------------------------------------------------

int initIirFilter(IirFilter* f, int32_t order) {
    if (f == nullptr || order <= 0) {
        return argFail();
    }
    const int32_t r = order + 1;
    float* a = zeroedFloats(r);
    float* b = zeroedFloats(r);
    float* x = zeroedFloats(r);
    float* y = zeroedFloats(r);
    if (a == nullptr || b == nullptr || x == nullptr || y == nullptr) {
        delete[] a, delete[] b, delete[] x, delete[] y;
        return -1;
    }
    *f = IirFilter{order, a, b, x, y, 0};
    return 0;
}

int freeIirFilter(IirFilter* f) {
    if (f == nullptr) {
        return argFail();
    }
    delete[] f->a, delete[] f->b, delete[] f->x, delete[] f->y;
    *f = IirFilter{};
    return 0;
}

// y[n] = sum_k b[k] x[n-k] - a[k] y[n-k], k = 0..order; for k = 0 the output slot still holds
// the output of order + 1 samples before.
int iirFilterStep(IirFilter* f, float sample, float* out) {
    if (f == nullptr || f->x == nullptr) {
        return argFail();
    }
    const int32_t r = f->order + 1;
    const int32_t i = f->count % r;
    f->x[i] = sample;
    float y = 0.0f;
    for (int32_t k = 0, j = ringSlot(i, 0, r); k < r; ++k, j = previousSlot(j, r)) {
        y += f->b[k] * f->x[j] - f->a[k] * f->y[j];
    }
    f->y[i] = y;
    ++f->count;
    if (out != nullptr) {
        *out = y;
    }
    return 0;
}

int initFirFilter(FirFilter* f, int32_t order) {
    if (f == nullptr || order <= 0) {
        return argFail();
    }
    float* c = zeroedFloats(order + 1);
    float* h = zeroedFloats(order + 1);
    if (c == nullptr || h == nullptr) {
        delete[] c, delete[] h;
        return -1;
    }
    *f = FirFilter{order, c, h, 0.0f, 0};
    return 0;
}

int freeFirFilter(FirFilter* f) {
    if (f == nullptr) {
        return argFail();
    }
    delete[] f->coefficients, delete[] f->history;
    *f = FirFilter{};
    return 0;
}

// output = sum_k c[k] x[n-k], k = 0..order.
int firFilterStep(FirFilter* f, float sample, float* out) {
    if (f == nullptr || f->history == nullptr) {
        return argFail();
    }
    const int32_t r = f->order + 1;
    const int32_t i = f->count % r;
    f->history[i] = sample;
    float y = 0.0f;
    for (int32_t k = 0, j = ringSlot(i, 0, r); k < r; ++k, j = previousSlot(j, r)) {
        y += f->coefficients[k] * f->history[j];
    }
    f->output = y;
    ++f->count;
    if (out != nullptr) {
        *out = y;
    }
    return 0;
}

int initMovingAverage(MovingAverage* m, int32_t size) {
    if (m == nullptr || size <= 0) {
        return argFail();
    }
    float* v = zeroedFloats(size);
    if (v == nullptr) {
        return -1;
    }
    *m = MovingAverage{size, v, 0.0f, 0};
    return 0;
}

int freeMovingAverage(MovingAverage* m) {
    if (m == nullptr) {
        return argFail();
    }
    delete[] m->values;
    *m = MovingAverage{};
    return 0;
}

// average = (sum of the last m values, newest first) / m; slots not yet written count as 0.
int movingAverageStep(MovingAverage* m, float sample, float* out) {
    if (m == nullptr || m->values == nullptr) {
        return argFail();
    }
    const int32_t i = m->count % m->size;
    m->values[i] = sample;
    float sum = 0.0f;
    for (int32_t k = 0, j = ringSlot(i, 0, m->size); k < m->size; ++k, j = previousSlot(j, m->size)) {
        sum += m->values[j];
    }
    m->average = sum / static_cast<float>(m->size);
    ++m->count;
    if (out != nullptr) {
        *out = m->average;
    }
    return 0;
}

// ---- peak state -------------------------------------------------------------------------------

int initPeakState(PeakState* st, float stepMs, int32_t minRise, int32_t timeout) {
    if (st == nullptr || !(stepMs > 0.0f) || minRise <= 0) {
        return argFail();
    }
    *st = PeakState{minRise, timeout, -1, NO_MAX, NO_MAX, 0, 0.0f, -1, -1, NO_MIN, NO_MIN, 0.3f, stepMs, 0};
    return 0;
}

int resetPeakState(PeakState* st) {
    if (st == nullptr) {
        return argFail();
    }
    st->minRise = 0;
    st->peakCount = 0;
    st->sampleIndex = 0;
    st->stepMs = 0.0f;
    st->counter = -1;
    st->prevPeakIndex = -1;
    st->curPeakIndex = -1;
    st->prevPeak = NO_MAX;
    st->curMax = NO_MAX;
    st->interval = 0.0f;
    return 0;
}

int peakStateStep(PeakDetector* d, float s, float b, float* out) {
    if (d == nullptr) {
        return argFail();
    }
    PeakState& st = d->state;
    int result = 0;
    if (s - b >= 0.0f) {
        // At or above the baseline: open a candidate and follow its maximum.
        if (st.counter < 0) {
            st.prevPeak = st.curMax;
            st.prevPeakIndex = st.curPeakIndex;
            st.prevMin = st.curMin;
            st.counter = 0;
            st.curMax = NO_MAX;
            st.curPeakIndex = -1;
            st.curMin = NO_MIN;
        }
        if (s < st.curMin) {
            st.curMin = s;
        }
        if (s > st.curMax) {
            st.curMax = s;
            st.curPeakIndex = st.sampleIndex;
            if (st.prevPeak == NO_MAX) {
                st.counter += 1;
            }
        } else if (st.prevPeak == NO_MAX && st.counter < st.minRise) {
            st.counter = 0;
        }
        if (st.prevPeak != NO_MAX) {
            // Height of the signal relative to the previous peak above its minimum.
            const float dd = st.prevPeak - st.prevMin;
            const float level = dd == 0.0f ? st.ratio : (s - st.prevMin) / dd;
            if (level >= st.ratio || (level < 0.0f && st.prevPeak * st.ratio < s)) {
                st.counter += 1;
            } else if (st.counter < st.minRise) {
                st.counter = 0;
            }
        }
    } else {
        // Below the baseline: a candidate that rose long enough becomes a peak unless too small.
        if (s < st.curMin) {
            st.curMin = s;
        }
        if (st.counter >= st.minRise) {
            if (st.prevMin != NO_MIN && d->threshold > st.curMax - st.prevMin) {
                st.counter = 0;
            } else {
                st.peakCount += 1;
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
    if (st.sampleIndex - st.prevPeakIndex > st.timeout) {
        // No peak for too long: the next peak starts a new measurement.
        st.prevPeak = NO_MAX;
        st.counter = -1;
        st.prevMin = NO_MIN;
    }
    return result;
}

// Keeps at most spanMs of intervals (an oldest entry is dropped only while it is smaller than
// the overshoot plus half the span) and their running average.
int updateIntervalHistory(PeakDetector* d, float v, float* out) {
    if (d == nullptr || v < 0.0f) {
        return argFail();
    }
    if (d->spanMs <= 0.0f) {
        if (out != nullptr) {
            *out = v;
        }
        return 0;
    }
    ORVAArray* h = &d->history;
    if (d->averageMs == -1.0f) {
        h->clear(h);
        d->historyTotalMs = 0.0f;
    }
    int32_t n = h->count;
    while (d->historyTotalMs + v > d->spanMs && h->count > 0) {
        const float f = *orvaArrayAt<float>(h, 0);
        if (f >= d->historyTotalMs + v - d->spanMs / 2.0f) {
            break;
        }
        h->remove(h, 0);
        d->historyTotalMs -= f;
        if (n > 1 && d->averageMs != -1.0f) {
            d->averageMs = (static_cast<float>(n) * d->averageMs - f) / static_cast<float>(n - 1);
        }
        n -= 1;
    }
    while (h->count >= PEAK_HISTORY_MAX_ENTRIES) {
        // Intervals too short to fill the span (a near-zero interval) never push the oldest
        // out above: the history still holds at most its limit.
        const float f = *orvaArrayAt<float>(h, 0);
        h->remove(h, 0);
        d->historyTotalMs -= f;
    }
    n = h->count;
    if (h->insert(h, -1, &v) != 0) {
        return -1;
    }
    d->averageMs = d->averageMs == -1.0f ? v : (static_cast<float>(n) * d->averageMs + v) / static_cast<float>(n + 1);
    d->historyTotalMs += v;
    if (out != nullptr) {
        *out = d->averageMs;
    }
    return 0;
}

// ---- variants ---------------------------------------------------------------------------------

int initPeakDetector(PeakDetector* d, int32_t mode, const PeakDetectorConfig* config) {
    if (d == nullptr) {
        return argFail();
    }
    if (initCommon(d, config, 10000.0f, 25.0f, 16, 2600) != 0) {
        return -1;
    }
    if (initFirFilter(&d->baselineFilter, 8) != 0) {
        if (d->spanMs > 0.0f) {
            freeORVAArray(&d->history);
        }
        return -1;
    }
    setFirCoefficients(&d->baselineFilter, mode == 1 ? DELAY : SMOOTHING);
    installOperations(d, stepPlain);
    return 0;
}

int initIntervalPeakDetector(PeakDetector* d, const PeakDetectorConfig* config) {
    if (d == nullptr) {
        return argFail();
    }
    if (initCommon(d, config, 0.0f, 0.2f, 8, 300) != 0) {
        return -1;
    }
    const int32_t averageSize = config != nullptr && config->movingAverageSize > 0 ? config->movingAverageSize : 12;
    int made = 0;  // filters made so far, undone in reverse on a failure
    if (initIirFilter(&d->bandPass, 4) == 0) {
        ++made;
        if (initFirFilter(&d->slopeFilter, 6) == 0) {
            ++made;
            if (initMovingAverage(&d->energy, averageSize) == 0) {
                ++made;
                if (initFirFilter(&d->baselineFilter, 8) == 0) {
                    ++made;
                }
            }
        }
    }
    if (made < 4) {
        if (made >= 3) freeMovingAverage(&d->energy);
        if (made >= 2) freeFirFilter(&d->slopeFilter);
        if (made >= 1) freeIirFilter(&d->bandPass);
        if (d->spanMs > 0.0f) {
            freeORVAArray(&d->history);
        }
        return -1;
    }
    for (int k = 0; k < 5; ++k) {
        d->bandPass.a[k] = BAND_PASS_A[k];
        d->bandPass.b[k] = BAND_PASS_B[k];
    }
    setFirCoefficients(&d->slopeFilter, SLOPE);
    setFirCoefficients(&d->baselineFilter, SMOOTHING);
    installOperations(d, stepInterval);
    return 0;
}

int initIntervalPeakDetectorDefaults(PeakDetector* d) {
    const PeakDetectorConfig config{6000, 24, 0.2f, 0, 0, 0, 0};
    return initIntervalPeakDetector(d, &config);
}

// Refused for an interval of 0 or less as well: an interval of 0 would never fill the span.
int prefillIntervalHistory(PeakDetector* d, float v) {
    if (d == nullptr || !(v > 0.0f) || !std::isfinite(v) || d->spanMs <= 0.0f || d->history.count != 0 ||
        d->historyTotalMs > 0.0f) {
        return argFail();
    }
    ORVAArray* h = &d->history;
    // As many whole intervals as fit the span, counted once in double precision (adding a tiny
    // interval to a float total stops changing it long before the span is reached), and never
    // more than the history may hold.
    const double fit = std::floor(static_cast<double>(d->spanMs) / static_cast<double>(v));
    const int64_t n = fit > static_cast<double>(PEAK_HISTORY_MAX_ENTRIES) ? PEAK_HISTORY_MAX_ENTRIES
                                                                          : static_cast<int64_t>(fit);
    double total = 0.0;
    for (int64_t k = 0; k < n; ++k) {
        if (h->insert(h, -1, &v) != 0) {
            return -1;
        }
        total += v;
    }
    d->historyTotalMs = static_cast<float>(total);
    d->averageMs = v;
    return 0;
}

namespace {

int freeParts(PeakDetector* d, bool interval) {
    if (d == nullptr) {
        return argFail();
    }
    int result = 0;
    if (d->spanMs > 0.0f && d->history.data != nullptr) {
        result |= freeORVAArray(&d->history);
    }
    if (interval) {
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

int freePeakDetector(PeakDetector* d) { return freeParts(d, false); }
int freeIntervalPeakDetector(PeakDetector* d) { return freeParts(d, true); }

}  // namespace com_kelmo::model
