// Peak detection on a sampled signal and the mean time between peaks. Two variants share one
// record: the plain variant works on the raw signal (gas exchange: breaths), the interval
// variant first conditions it through a band-pass filter, a slope filter, squaring and a moving
// average (ECG: beats). Samples arrive once per model step (12 ms); intervals are in ms.
//
// Module style: plain records, init/free/step functions, results 0 / -1; a null or bad argument
// logs the TRACE "Invalid or null argument/variable" (bit 0x80). A detector belongs to one model
// and is used only on that patient's model thread.
#pragma once

#include "ORVAArray.h"

#include <cstdint>

namespace com_kelmo::model {

// Most intervals a history holds: a 6 s span of 12 ms ticks (the shortest interval the engine
// can measure) needs 500.
constexpr int32_t PEAK_HISTORY_MAX_ENTRIES = 512;

struct IirFilter {
    int32_t order;  // n
    float* a;       // n + 1 feedback coefficients
    float* b;       // n + 1 feed-forward coefficients
    float* x;       // ring of the last n + 1 inputs
    float* y;       // ring of the last n + 1 outputs
    int32_t count;  // samples seen
};

struct FirFilter {
    int32_t order;
    float* coefficients;  // n + 1
    float* history;       // ring of n + 1 inputs
    float output;
    int32_t count;
};

struct MovingAverage {
    int32_t size;  // m
    float* values; // ring of m
    float average;
    int32_t count;
};

// -500 marks an unset maximum and 99999 an unset minimum; both are compared exactly.
struct PeakState {
    int32_t minRise;
    int32_t timeout;  // samples
    int32_t counter;  // -1 idle
    float prevPeak;
    float curMax;
    int32_t peakCount;
    float interval;  // ms
    int32_t prevPeakIndex;
    int32_t curPeakIndex;
    float prevMin;
    float curMin;
    float ratio;
    float stepMs;
    int32_t sampleIndex;
};

struct PeakDetector {
    float stepMs;
    int32_t flatCount;
    float spanMs;  // length of the interval history; 0 or less: no history
    float threshold;
    int32_t flatLimit;
    float historyTotalMs;
    float averageMs;  // -1 = invalid
    ORVAArray history;  // float intervals; present only when spanMs > 0
    IirFilter bandPass;
    FirFilter slopeFilter;
    MovingAverage energy;
    FirFilter baselineFilter;
    PeakState state;
    int (*step)(PeakDetector* detector, float sample);
    int (*getInterval)(PeakDetector* detector, float* out);
    int32_t (*getPeakCount)(PeakDetector* detector);
    int (*setThreshold)(PeakDetector* detector, float threshold);
};

// All 32-bit; 0 or less means the default (except spanMs, taken as given).
struct PeakDetectorConfig {
    int32_t spanMs;
    int32_t historySize;
    float threshold;
    int32_t flatLimit;
    int32_t movingAverageSize;
    int32_t minRise;
    int32_t timeout;
};

int initIirFilter(IirFilter* filter, int32_t order);
int freeIirFilter(IirFilter* filter);
int iirFilterStep(IirFilter* filter, float sample, float* out);
int initFirFilter(FirFilter* filter, int32_t order);
int freeFirFilter(FirFilter* filter);
int firFilterStep(FirFilter* filter, float sample, float* out);
int initMovingAverage(MovingAverage* average, int32_t size);
int freeMovingAverage(MovingAverage* average);
int movingAverageStep(MovingAverage* average, float sample, float* out);

int initPeakState(PeakState* state, float stepMs, int32_t minRise, int32_t timeout);
int resetPeakState(PeakState* state);
// 1 when a new interval was measured, 0 otherwise, -1 for a null detector.
int peakStateStep(PeakDetector* detector, float signal, float baseline, float* out);
int updateIntervalHistory(PeakDetector* detector, float interval, float* out);

// Plain variant; mode 1 takes the delay set for the baseline filter, any other the smoothing set.
int initPeakDetector(PeakDetector* detector, int32_t mode, const PeakDetectorConfig* config);
int freePeakDetector(PeakDetector* detector);
int initIntervalPeakDetector(PeakDetector* detector, const PeakDetectorConfig* config);
// Interval variant with a 6000 ms span, 24 intervals and threshold 0.2.
int initIntervalPeakDetectorDefaults(PeakDetector* detector);
// Fills an empty history with the interval until the span is full; the average becomes it.
// At most PEAK_HISTORY_MAX_ENTRIES intervals; a non-finite interval is refused like one of 0.
int prefillIntervalHistory(PeakDetector* detector, float interval);
int freeIntervalPeakDetector(PeakDetector* detector);

}  // namespace com_kelmo::model
