// Peak detector (log source "PeakDetector"): finds the peaks of a signal sampled once per model
// step and measures the time between them. The ECG model uses the interval variant, which
// conditions the signal first (band-pass, slope filter, squaring, moving average) and is
// prefilled from the heart rate; the gas-exchange model uses the plain variant on the raw signal.
// Both share one record, one peak state machine and one interval history, and are used through
// the record's four operations. Intervals are in milliseconds.
//
// Every function returns 0 on success and -1 on a null or bad argument, after the trace
// "Invalid or null argument/variable" (bit 0x80). A detector belongs to one model and is only
// touched from that model's thread: nothing here locks.
#pragma once

#include "ORVAArray.h"

#include <cstdint>

namespace com_kelmo::model {

// Rings below: slot i = count mod (order + 1) (mod size for the moving average).
struct IirFilter {
    int32_t order;  // n
    float* a;       // n + 1 feedback coefficients
    float* b;       // n + 1 feed-forward coefficients
    float* x;       // last n + 1 inputs
    float* y;       // last n + 1 outputs
    int32_t count;  // samples seen
};

struct FirFilter {
    int32_t order;        // n
    float* coefficients;  // n + 1
    float* history;       // last n + 1 inputs
    float output;         // last result
    int32_t count;
};

struct MovingAverage {
    int32_t size;    // m
    float* values;   // last m samples; slots not yet written hold 0
    float average;   // last result
    int32_t count;
};

// Unset marks, compared exactly.
constexpr float PEAK_UNSET_MAX = -500.0f;
constexpr float PEAK_UNSET_MIN = 99999.0f;

struct PeakState {
    int32_t minRise;        // samples a candidate must rise before it can be confirmed
    int32_t timeout;        // samples
    int32_t counter;        // -1 idle
    float prevPeak;         // PEAK_UNSET_MAX = none
    float curMax;           // PEAK_UNSET_MAX = none
    int32_t peakCount;
    float interval;         // ms; -1 after the signal was lost
    int32_t prevPeakIndex;  // -1 none
    int32_t curPeakIndex;   // -1 none
    float prevMin;          // PEAK_UNSET_MIN = none
    float curMin;           // PEAK_UNSET_MIN = none
    float ratio;            // 0.3
    float stepMs;
    int32_t sampleIndex;
};

struct PeakDetector {
    float stepMs;          // sample period, 12 ms
    int32_t flatCount;     // consecutive flat samples
    float spanMs;          // length of the interval history; 0 or less: no history
    float threshold;       // smallest peak height, and the band of a flat signal
    int32_t flatLimit;     // flat samples after which the result is cleared
    float historyTotalMs;  // sum of the intervals in the history
    float averageMs;       // average of the history; -1 = invalid
    ORVAArray history;     // float intervals; initialised only when spanMs > 0
    IirFilter bandPass;         // interval variant only
    FirFilter slopeFilter;      // interval variant only
    MovingAverage energy;       // interval variant only
    FirFilter baselineFilter;
    PeakState state;

    int (*step)(PeakDetector* detector, float sample);
    // -1 until two peaks were seen (unless the signal was lost, which reads as 0 with -1).
    int (*getInterval)(PeakDetector* detector, float* out);
    int32_t (*getPeakCount)(PeakDetector* detector);
    int (*setThreshold)(PeakDetector* detector, float threshold);
};

// All 32-bit; a setting of 0 or less takes the variant's default (spanMs excepted: taken as
// given, 0 or less turns the history off).
struct PeakDetectorConfig {
    int32_t spanMs;
    int32_t historySize;
    float threshold;
    int32_t flatLimit;
    int32_t movingAverageSize;  // interval variant only
    int32_t minRise;
    int32_t timeout;
};

// Allocate and zero; -1 (nothing left allocated) for an order or size of 0 or less, or no memory.
int initIirFilter(IirFilter* filter, int32_t order);
int initFirFilter(FirFilter* filter, int32_t order);
int initMovingAverage(MovingAverage* average, int32_t size);
// Free, zero the sizes and counters.
int freeIirFilter(IirFilter* filter);
int freeFirFilter(FirFilter* filter);
int freeMovingAverage(MovingAverage* average);
// One sample in, the new output to *out (out may be null).
int iirFilterStep(IirFilter* filter, float sample, float* out);
int firFilterStep(FirFilter* filter, float sample, float* out);
int movingAverageStep(MovingAverage* average, float sample, float* out);

int initPeakState(PeakState* state, float stepMs, int32_t minRise, int32_t timeout);
int resetPeakState(PeakState* state);
// One sample of the signal against its baseline: 1 when a new interval was measured, 0 when not,
// -1 for a null detector. out (may be null) gets the interval, or -1 once the current candidate
// ran past the time-out.
int peakStateStep(PeakDetector* detector, float signal, float baseline, float* out);
// Adds an interval (>= 0) to the history, dropping the oldest while the history would exceed
// the span; out gets the average (or the interval itself when there is no history).
int updateIntervalHistory(PeakDetector* detector, float interval, float* out);

// Plain variant; mode 1 takes the delayed baseline (the signal eight samples before), any other
// mode the smoothed one. config may be null.
int initPeakDetector(PeakDetector* detector, int32_t mode, const PeakDetectorConfig* config);
// Interval variant; a failure frees what was made before it.
int initIntervalPeakDetector(PeakDetector* detector, const PeakDetectorConfig* config);
// The interval variant with a 6000 ms span, 24 entries, threshold 0.2, the rest default.
int initIntervalPeakDetectorDefaults(PeakDetector* detector);
// Fills an empty history with the interval as often as it fits in the span and makes it the
// average. Refused for an interval of 0 or less (it would never fill), no history, or a history
// that is not empty.
int prefillIntervalHistory(PeakDetector* detector, float interval);
// Free the history and the variant's filters, reset the state, clear step, getInterval and
// getPeakCount; the OR of the parts' results.
int freePeakDetector(PeakDetector* detector);
int freeIntervalPeakDetector(PeakDetector* detector);

}  // namespace com_kelmo::model
