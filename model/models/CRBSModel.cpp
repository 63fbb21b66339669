// Beat source equations. Times in ms, rates in beats/min, dt = 12 ms.
#include "CRBSModel.h"

#include "ECGBeatAmplitude.h"
#include "ModelConvert.h"
#include "ORVATime.h"

#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

// The timers start at 0 and grow by this whole number, so their float values stay exact. That is
// what lets the steps below compare times with ==; a step that is not a whole number, or a delay
// off the 12 ms grid, would break those tests.
constexpr float DT_MS = 12.0f;

struct BeatTypeRow {
    float contractionFactor;
    int conductionPointMs;  // after the start of an atrial beat, where AV conduction begins
};

// Indexed by beat type. The types that RHYTHMS uses as atrial have conduction points of 0, 12 or
// 24, which avStep can meet exactly in 12 ms steps. A contraction factor of 0 makes computePhaseA
// suppress the pulse wave.
constexpr BeatTypeRow BEAT_TYPES[56] = {
    {1.0f, 24}, {1.0f, 12}, {0, 24},     {0, 24},     {0, 24},     {1.0f, 24},  {0, 0},      {1.0f, 24},  // 0-7
    {1.0f, 24}, {1.0f, 24}, {1.0f, 24},  {1.0f, 24},  {1.0f, 24},  {1.0f, 24},  {1.0f, 24},  {1.0f, 24},  // 8-15
    {1.0f, 24}, {1.0f, 20}, {0.8f, 20},  {0.5f, 20},  {0, 20},     {0, 0},      {0, 0},      {0, 0},      // 16-23
    {0, 20},    {0.85f, 20}, {0.7f, 20}, {0.4f, 20},  {1.0f, 20},  {1.0f, 20},  {1.0f, 20},  {0, 0},      // 24-31
    {0.35f, 20}, {0.6f, 20}, {0.6f, 20}, {0.3f, 20},  {0.6f, 20},  {0.35f, 20}, {0.6f, 20},  {1.0f, 20},  // 32-39
    {1.0f, 20}, {1.0f, 20}, {1.0f, 20},  {1.0f, 20},  {0.45f, 20}, {1.0f, 20},  {1.0f, 20},  {1.0f, 20},  // 40-47
    {0.65f, 20}, {1.0f, 20}, {0.5f, 20}, {1.0f, 20},  {0.6f, 20},  {0.75f, 20}, {0.45f, 20}, {0.25f, 20}, // 48-55
};

struct RhythmRow {
    int atrialType;
    int ventricularType;
};

// Beat shape types of each rhythm code: atrial / ventricular.
constexpr RhythmRow RHYTHMS[70] = {
    {0, 17},  {0, 17}, {0, 17},  {0, 17},  {0, 17}, {0, 17},  {0, 17},  {0, 28},  {0, 29},  {0, 30},   // 0-9
    {0, 17},  {0, 17}, {0, 17},  {0, 28},  {0, 25}, {0, 26},  {0, 26},  {0, 27},  {0, 17},  {2, 17},   // 10-19
    {2, 17},  {2, 17}, {3, 17},  {3, 17},  {6, 23}, {6, 19},  {6, 19},  {6, 20},  {6, 20},  {6, 21},   // 20-29
    {6, 22},  {4, 24}, {5, 17},  {5, 17},  {5, 17}, {5, 17},  {0, 33},  {0, 32},  {0, 33},  {0, 34},   // 30-39
    {0, 35},  {0, 36}, {0, 52},  {0, 37},  {0, 38}, {0, 39},  {0, 17},  {7, 17},  {8, 40},  {0, 41},   // 40-49
    {9, 42},  {10, 43}, {0, 44}, {0, 45},  {15, 54}, {0, 46}, {11, 47}, {0, 48},  {0, 49},  {12, 50},  // 50-59
    {0, 51},  {13, 17}, {31, 31}, {0, 26}, {0, 26}, {0, 26},  {0, 26},  {0, 17},  {14, 53}, {16, 55},  // 60-69
};

inline bool in(int r, int lo, int hi) { return r >= lo && r <= hi; }

int conductionPoint(int type) { return type >= 0 && type <= 55 ? BEAT_TYPES[type].conductionPointMs : 0; }

// duration(t, r): 0 for t above 55, else the cached shape duration.
float duration(int type, float rate) { return crbsBeatDuration(type, rate); }

}  // namespace

float crbsBeatDuration(int type, float rate) { return type > 55 ? 0.0f : beatDurationLookup(type, rate); }

// A type outside the table gives 0, which computePhaseA treats like a beat that does not contract.
float crbsBeatContractionFactor(int type) {
    return type >= 0 && type <= 55 ? BEAT_TYPES[type].contractionFactor : 0.0f;
}

// Rule S: the start of a conducted or escape ventricular beat.
void CRBSModel::startVentricularBeat() {
    StateData& s = stateData;
    // A time of 0 means a beat has already started in this step, so the counter does not advance
    // twice for it.
    if (s.VBEATTIME_S.value != 0.0f) {
        s.VBEATTIME_S.value = 0.0f;
        const int v = s.VBEAT_S.value;
        // These types restart the timers without counting as beats. VBEAT_S must therefore hold
        // the new type before this method is called.
        if (v != 21 && v != 22 && v != 23 && v != 31) {
            outputData.VBEATCLK.value = (outputData.VBEATCLK.value + 1) % 1024;
        }
    }
    s.VBEATPERIOD_S.value = 0.0f;
}

// Advances the atrial timers and starts a beat once ABEATPERIOD_S reaches the interval chosen for
// the rhythm. ABEATTIME_S is the age of the running beat, or -1 when there is none.
void CRBSModel::atrialStep(int rhythm, float hr) {
    StateData& s = stateData;
    s.ABEATPERIOD_S.value += DT_MS;
    if (s.ABEATTIME_S.value >= 0.0f) {
        s.ABEATTIME_S.value += DT_MS;
    }

    // Atrial interval (ms).
    float& segment = s.ABEATSEGMENT.value;
    // Rhythm 18 rolls for an early beat near 504 ms. At HR 60 the interval is cut from 1000 to 504
    // ms until the period passes 516 ms, then returns to 1000. The beat after an early one waits
    // 1150 ms. If the regular interval is already shorter than 504 ms, no roll takes place.
    if (rhythm == 18) {
        if (s.ABEAT_S.value != 0) {
            segment = 60000.0f / hr + 150.0f;
        } else if (s.ABEATPERIOD_S.value > 516.0f) {
            segment = 60000.0f / hr;
        } else {
            segment = std::fmin(60000.0f / hr, 504.0f);
        }
    } else if (in(rhythm, 19, 21)) {
        if (segment == -1.0f) {  // a random interval of 60000 / (300..700) per beat
            segment = std::trunc(60000.0f / (400.0f * randomUniform() + 300.0f));
        }
    } else if (rhythm == 22 || rhythm == 23) {
        // The atria run at twice HR here; conductionStep lets every second beat through.
        segment = 60000.0f / (2.0f * hr);
    } else if (in(rhythm, 24, 30) || in(rhythm, 32, 35) || rhythm == 62) {
        segment = 0.0f;
    } else {
        segment = 60000.0f / hr;
    }

    if (s.ABEATPERIOD_S.value >= segment) {
        const int tableType = RHYTHMS[rhythm].atrialType;
        int type = -1;  // -1: no beat
        if (rhythm == 18) {
            // Exactly 504 ms after a type 0 beat marks the early window, where a 10 percent roll
            // decides on a type 1 beat. A failed roll leaves type at -1 and the period running.
            if (s.ABEAT_S.value != 0 || segment != 504.0f) {
                type = 0;
            } else if (rollPercentChance(10.0f) != 0) {
                type = 1;
            }
        } else if (in(rhythm, 19, 21)) {
            // Marks the drawn interval as used, so the next step draws a new one. The subtraction
            // below then leaves a large remainder, which is reset to 0.
            segment = -1.0f;
            type = tableType;
        } else if (in(rhythm, 32, 35)) {
            if (s.AVBEATTIME.value == 84.0f) {
                s.AVBEATTIME.value = -1.0f;
                type = tableType;
            }
        } else {
            type = tableType;
        }
        if (type >= 0) {
            s.ABEAT_S.value = type;
            if (s.ABEATTIME_S.value != 0.0f) {
                s.ABEATTIME_S.value = 0.0f;
                if (type != 6) {
                    outputData.ABEATCLK.value = (outputData.ABEATCLK.value + 1) % 1024;
                }
                // ms from this atrial beat to the end of the ventricular ECG beat, capped at the
                // beat interval (on the 12 ms grid), halves away from zero.
                if (hr <= 0.0f) {
                    outputData.VIXECGTIMING.value = 0;
                } else {
                    // At HR 70 the interval is 71 * 12 = 852 ms. The AV delay and the ventricular
                    // type and rate are those left by the previous step, because avStep and
                    // conductionStep run after this.
                    const float interval = 12.0f * std::floor(60000.0f / hr / 12.0f);
                    const float chain = static_cast<float>(conductionPoint(s.ABEAT_S.value)) + s.AVBEATSEGMENT.value +
                                        duration(s.VBEAT_S.value, s.VBEATRATE_S.value);
                    outputData.VIXECGTIMING.value = truncateToInt32(std::round(std::fmin(interval, chain)));
                }
            }
            // Keeping the remainder holds the mean rate although beats fall on the 12 ms grid: at
            // HR 70 a beat due at 857.1 ms starts at 864 and carries 6.9 ms over. A remainder of a
            // full step or more, as after a sudden rate change, is dropped.
            s.ABEATPERIOD_S.value -= segment;
            if (std::fabs(s.ABEATPERIOD_S.value) >= 12.0f) {
                s.ABEATPERIOD_S.value = 0.0f;
            }
        }
    }
    if (s.ABEATTIME_S.value > duration(s.ABEAT_S.value, -1.0f)) {
        s.ABEATTIME_S.value = -1.0f;
    }
}

// Runs the AV timer, which conductionStep compares with the delay set here. AVBEATTIME is -1 when
// idle. It must follow atrialStep, because conduction starts on the step where the atrial beat's
// age equals its conduction point.
void CRBSModel::avStep(int rhythm, float hr) {
    StateData& s = stateData;
    s.AVBEATPERIOD.value += DT_MS;
    if (s.AVBEATTIME.value >= 0.0f) {
        s.AVBEATTIME.value += DT_MS;
    }
    bool start = false;
    const float cp = static_cast<float>(conductionPoint(s.ABEAT_S.value));
    if (rhythm == 9 || in(rhythm, 19, 21) || in(rhythm, 24, 30) || rhythm == 62) {
        s.AVBEATTIME.value = -1.0f;  // no AV conduction
        s.AVBEATPERIOD.value = 0.0f;
        s.AVBEATCOUNT.value = 0;
    } else if (rhythm == 11) {
        // Wenckebach: the AV timer starts 0, 60, 120 ms after the conduction point on three
        // successive atrial beats; the fourth is not conducted.
        if (s.ABEATTIME_S.value == static_cast<float>((s.AVBEATCOUNT.value % 3) * 60) + cp) {
            if (s.AVBEATCOUNT.value == 3) {
                s.AVBEATCOUNT.value = 0;
            } else {
                start = true;
            }
        }
    } else if (in(rhythm, 32, 35)) {
        // In these rhythms the AV timer paces itself at HR and does not wait for an atrial beat.
        start = s.AVBEATPERIOD.value >= 60000.0f / hr;
    } else {
        start = s.ABEATTIME_S.value == cp && s.AVBEATTIME.value == -1.0f;
    }
    if (start) {
        s.AVBEATTIME.value = 0.0f;
        s.AVBEATPERIOD.value = 0.0f;
    }

    // AV delay (ms).
    float delay = 132.0f;
    if (rhythm == 1 || rhythm == 2 || rhythm == 22 || rhythm == 23) {
        delay = 108.0f;
    } else if (rhythm == 3 || rhythm == 4) {
        delay = 156.0f;
    } else if (rhythm == 9 || in(rhythm, 19, 21) || in(rhythm, 24, 30) || rhythm == 62) {
        // A delay of 0 makes conductionStep return at once.
        delay = 0.0f;
    } else if (in(rhythm, 32, 35)) {
        delay = 36.0f;
    } else if (rhythm == 45 || rhythm == 46) {
        delay = 192.0f;
    } else if (rhythm == 57) {
        delay = 84.0f;
    }
    s.AVBEATSEGMENT.value = delay;
}

// PACINGDELAY holds the pacing state: -1 ready, 0 and up the ms since capture, -2 beat delivered
// and waiting for the stimulus to fall. A stimulus that stays above the threshold thus gives one
// beat, not a series.
void CRBSModel::pacerStep() {
    StateData& s = stateData;
    InputData& i = inputData;
    float stimulus = i.PACING.value;
    if (i.PACINGRATE.value > 0.0f) {
        const float periodMs = 60000.0f / i.PACINGRATE.value;
        s.PACINGTIME.value += DT_MS;
        if (s.PACINGTIME.value >= periodMs) {  // a pulse of the simulated pacer
            stimulus = i.PACING.value + i.PACINGCURRENT.value;
            s.PACINGTIME.value -= periodMs;
            if (std::fabs(s.PACINGTIME.value) > DT_MS) {
                s.PACINGTIME.value = 0.0f;
            }
        }
    } else {
        s.PACINGTIME.value = 0.0f;
    }

    const bool captured = stimulus > i.PACINGCAPCTRL.value;
    int& delay = s.PACINGDELAY.value;
    // Type 23 is restarted on each step by escapeStep, so the ventricles would not read as idle;
    // it is let through to allow capture.
    if ((s.VBEATTIME_S.value == -1.0f || s.VBEAT_S.value == 23) && captured && delay == -1) {
        delay = 0;
    }
    // The capture step already ends with 12, so the beat starts three steps after it.
    if (delay >= 36) {  // a paced ventricular beat, 36 ms after capture
        // With both chambers idle, the paced beat also restarts the atrial and AV intervals, so
        // the next natural beat is timed from here.
        if (s.ABEATTIME_S.value == -1.0f && s.VBEATTIME_S.value == -1.0f) {
            s.ABEATPERIOD_S.value = 0.0f;
            s.AVBEATPERIOD.value = 0.0f;
        }
        s.ABEATTIME_S.value = -1.0f;
        if (s.AVBEATTIME.value != -1.0f) {
            s.AVBEATTIME.value = -1.0f;
        } else {
            s.AVBEATPERIOD.value = 0.0f;
        }
        // The beat is set directly, without startVentricularBeat, so VBEATCLK does not advance.
        // Its rate is 70 whatever HR is.
        s.VBEAT_S.value = 18;
        s.VBEATTIME_S.value = 0.0f;
        s.VBEATPERIOD_S.value = 0.0f;
        s.VBEATRATE_S.value = 70.0f;
        delay = -2;
    }
    if (!captured && delay == -2) {
        delay = -1;
    }
    if (delay >= 0) {
        delay += static_cast<int>(DT_MS);
    }
}

// Turns an elapsed AV delay into a ventricular beat, or drops it as the rhythm's block pattern
// demands. AVBEATCOUNT holds the position in that pattern.
void CRBSModel::conductionStep(int rhythm, float hr) {
    StateData& s = stateData;
    if (!(s.AVBEATSEGMENT.value > 0.0f && s.AVBEATTIME.value >= s.AVBEATSEGMENT.value)) {
        return;
    }
    bool conduct;
    if (rhythm == 10) {
        // Rhythm 10 conducts even while a ventricular beat is running, and restarts it.
        conduct = true;
    } else if (rhythm == 11 || rhythm == 22 || rhythm == 23) {
        // Counted and cleared even when the ventricles are busy, so such a beat is lost, not
        // retried.
        s.AVBEATCOUNT.value += 1;
        s.AVBEATTIME.value = -1.0f;
        conduct = s.VBEATTIME_S.value == -1.0f;
    } else if (rhythm == 12) {
        conduct = s.VBEATTIME_S.value == -1.0f;
        if (conduct) {
            s.AVBEATCOUNT.value += 1;
            s.AVBEATTIME.value = -1.0f;
        }
    } else {
        conduct = s.VBEATTIME_S.value == -1.0f;  // otherwise retried next step
    }
    if (!conduct) {
        return;
    }
    float rate = hr;
    bool beat = true;
    const int count = s.AVBEATCOUNT.value;
    if (rhythm == 11) {
        // The terms are intervals in minutes, 0.001 being 60 ms. For count 3 at HR 60 this is 2000
        // - 120 = 1880 ms, about 32 beats/min: two atrial intervals less the late start of the
        // third conducted beat.
        rate = count == 3 ? 1.0f / (2.0f / hr - 0.002f) : 1.0f / (1.0f / hr - 0.001f * static_cast<float>(count));
    } else if (rhythm == 12) {
        // The third beat gets half the rate because the next is dropped: the fourth arrival resets
        // the count and starts no beat.
        if (count == 3) {
            rate = hr / 2.0f;
        } else if (count > 3) {
            s.AVBEATCOUNT.value = 0;
            beat = false;
        }
    } else if (rhythm == 18 && s.ABEAT_S.value != 0) {
        // 0.0025 min is 150 ms, matching the longer atrial interval after an early beat.
        rate = 1.0f / (1.0f / hr + 0.0025f);
    } else if (rhythm == 22 || rhythm == 23) {
        if (count < 2) {
            beat = false;
        } else {
            s.AVBEATCOUNT.value = 0;
        }
    }
    if (beat) {
        s.VBEAT_S.value = RHYTHMS[rhythm].ventricularType;
        s.VBEATRATE_S.value = rate;
        startVentricularBeat();
        s.AVBEATTIME.value = -1.0f;
    }
}

// Starts ventricular beats that do not come through AV conduction, once VBEATPERIOD_S reaches the
// rhythm's interval. A segment of -1 turns this off.
void CRBSModel::escapeStep(int rhythm, float hr) {
    StateData& s = stateData;
    // The same rhythms that prematureStep gives a chance of its own.
    const bool noEscape = rhythm == 5 || rhythm == 6 || rhythm == 13 || rhythm == 16 || rhythm == 63 ||
                          rhythm == 65 || rhythm == 66;
    float& segment = s.VBEATSEGMENT.value;
    if (noEscape) {
        segment = 420.0f;
    } else if (rhythm == 9) {
        s.VBEATRATE_S.value = 40.0f;
        segment = 60000.0f / 40.0f;
    } else if (in(rhythm, 19, 21)) {
        // The interval follows the random rate drawn at the previous beat; 750 ms serves until a
        // rate exists.
        segment = s.VBEATRATE_S.value == 0.0f ? 750.0f : 60000.0f / s.VBEATRATE_S.value;
    } else if (rhythm == 24 || rhythm == 29 || rhythm == 30 || rhythm == 62) {
        segment = 0.0f;
    } else if (in(rhythm, 25, 28)) {
        segment = 60000.0f / hr;
    } else {
        segment = -1.0f;
    }
    if (!(segment >= 0.0f && s.VBEATPERIOD_S.value >= segment) || noEscape) {
        return;
    }
    bool beat;
    if (rhythm == 24) {
        // The interval is 0, so this rhythm restarts its beat on each step, except while a type 18
        // beat is still running out.
        beat = !(s.VBEAT_S.value == 18 && s.VBEATTIME_S.value != -1.0f);
    } else if (in(rhythm, 25, 28)) {
        beat = true;
    } else {
        beat = s.VBEATTIME_S.value == -1.0f;
    }
    if (!beat) {
        return;
    }
    float rate = hr;
    if (rhythm == 9) {
        rate = 40.0f;
    } else if (in(rhythm, 19, 21)) {
        // Up to 30 beats/min either side of HR; at HR 80 the next interval lies between about 545
        // and 1200 ms.
        rate = hr + (randomUniform() - 0.5f) * 60.0f;
    }
    s.VBEATRATE_S.value = rate;
    s.VBEAT_S.value = RHYTHMS[rhythm].ventricularType;
    startVentricularBeat();
}

void CRBSModel::prematureStep(int rhythm, float hr) {
    StateData& s = stateData;
    float p = 0.0f;  // percent per chance
    if (rhythm == 5 || rhythm == 16 || rhythm == 65) {
        p = 10.0f;
    } else if (rhythm == 6 || rhythm == 13 || rhythm == 63 || rhythm == 66) {
        p = 25.0f;
    }
    // The output reports the rhythm's own chance, before an input that is not NaN replaces it.
    outputData.PVCPROBABILITY.value = p;
    if (!std::isnan(inputData.PVCPROBABILITY.value)) {
        p = inputData.PVCPROBABILITY.value;
    }
    if (in(rhythm, 24, 30) || rhythm == 62) {
        return;
    }
    // The chance comes 420 ms after the last ventricular beat started.
    if (p > 0.0f && s.VBEATPERIOD_S.value == 420.0f && rollPercentChance(p) != 0) {
        s.VBEAT_S.value = 18;
        // 0.007 min is 420 ms: at HR 60 the rate belongs to the remaining 2000 - 420 = 1580 ms,
        // about 38 beats/min.
        s.VBEATRATE_S.value = 1.0f / (2.0f / hr - 0.007f);
        s.VBEATSEGMENT.value = 420.0f;
        s.VBEATTIME_S.value = 0.0f;
    }
}

// The order matters: atrial timing feeds the AV timer, and pacerStep comes before conductionStep
// and escapeStep so that a paced beat already occupies the ventricles when they look for an idle
// moment.
void CRBSModel::computePhaseB() {
    int rhythm = inputData.RHYTHM.value;
    if (rhythm < 0 || rhythm >= 70) {
        // The correction is written back to the input, and it keeps the RHYTHMS lookups within the
        // table.
        inputData.RHYTHM.value = 0;
        rhythm = 0;
    }
    const float hr = inputData.HR.value;
    StateData& s = stateData;

    atrialStep(rhythm, hr);
    avStep(rhythm, hr);
    s.VBEATPERIOD_S.value += DT_MS;
    if (s.VBEATTIME_S.value >= 0.0f) {
        s.VBEATTIME_S.value += DT_MS;
    }
    pacerStep();
    conductionStep(rhythm, hr);
    escapeStep(rhythm, hr);
    prematureStep(rhythm, hr);
    if (s.VBEATTIME_S.value > duration(s.VBEAT_S.value, hr)) {
        s.VBEATTIME_S.value = -1.0f;  // the ventricular beat is over
    }
}

// Publishes the state that computePhaseB left and derives the pulse wave from the time since the
// last ventricular period reset.
void CRBSModel::computePhaseA() {
    const StateData& s = stateData;
    OutputData& o = outputData;
    o.ABEAT.value = s.ABEAT_S.value;
    o.ABEATTIME.value = s.ABEATTIME_S.value;
    o.ABEATPERIOD.value = s.ABEATPERIOD_S.value;
    o.VBEAT.value = s.VBEAT_S.value;
    o.VBEATTIME.value = s.VBEATTIME_S.value;
    o.VBEATPERIOD.value = s.VBEATPERIOD_S.value;
    o.VBEATRATE.value = s.VBEATRATE_S.value;

    // Pulse wave over one beat interval T = 12 * trunc(60000 / HR / 12) ms: a rise from the value
    // B at the beat's start to 80 at T/2, then 80 * sin(pi * t / T) down to 0 at T, and 0 from
    // there until the next ventricular beat (the sine would rise again after 2T, a pulse without
    // a beat when the ventricles run slower than HR). A ventricular beat type that does not
    // contract (asystole, fibrillation, pulseless tachycardia) gives no pulse wave at all.
    constexpr double PI = 3.1415927f;
    const double peak = 100.0 * static_cast<double>(0.8f);
    const double t = s.VBEATPERIOD_S.value;
    const double period = 12.0 * std::trunc(60000.0f / inputData.HR.value / 12.0f);
    // Latches the last output at the start of a beat, so the new wave continues from there without
    // a jump.
    if (t <= 0.0) {
        plethBase = o.PLETH.value;
    }
    const double base = plethBase;
    double pleth;
    if (crbsBeatContractionFactor(s.VBEAT_S.value) == 0.0f) {
        pleth = 0.0;  // a beat that does not contract sends no pulse wave to the fingertip
    } else if (t >= period) {
        pleth = 0.0;
    } else if (t >= period / 2.0) {
        pleth = peak * std::sin(PI * t / period);
    } else if (base <= peak) {
        // The angle a is chosen so that the sine ends at 80 at T/2, where the falling branch takes
        // over. From B = 0, a is 0.927 and the wave passes 100 at about 0.35 T on the way.
        const double a = std::asin((peak - base) / (100.0 - base));
        pleth = base + (100.0 - base) * std::sin(2.0 * (PI - a) * t / period);
    } else {
        // Starting above 80, the wave swings by 20 around 80: B = 90 gives a = asin(0.5), so t = 0
        // yields 90, and at T/2 the angle is pi, which yields 80.
        const double a = std::asin((base - peak) / 0.2 / 100.0);
        pleth = 100.0 * (0.2 * std::sin(a + 2.0 * (PI - a) * t / period) + 0.8);
    }
    o.PLETH.value = pleth < 0.0 ? 0.0f : static_cast<float>(pleth);
}

// Returns null when the allocation fails.
BaseModel* createCRBSModel(int32_t uid, const ModelExecutionSpec& execution) { return new (std::nothrow) CRBSModel(uid, execution); }

}  // namespace com_kelmo::model
