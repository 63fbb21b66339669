// CPRControl: compression, ventilation and breath detection, sessions and their reports.
// Only the component's own thread (or a test driving the steps) touches the private state and
// the outputs; no lock of its own.
#include "ORVASECPRControl.h"

#include "CSLog.h"
#include "DbLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEvents.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace {

const char* const kSECPRControlSource = "ORVASEControlComponent";
constexpr int32_t kActiveSleepUs = 12000;
constexpr int32_t kIdleSleepUs = 100000;
constexpr int32_t kSliceUs = 20000;  // idle sleeps are cut so a stop is seen promptly

// The position in this table is the index used by the Input enum, because setupCPRControl adds the
// aliases in this order. A new alias has to go in both places and change the count of 19 in
// ready() and in the setup. HR, SAO2 and ETCO2 are registered but have no enumerator here.
const char* const kInputs[19] = {"PATIENT_TIME", "HW_CPR_HANDPOS_M", "HW_PM", "SBP",   "DBP",  "MAP",
                                 "HR",           "FAL",              "FAR",   "VAL",   "VAR",  "SAO2",
                                 "ETCO2",        "CPRCOPP",          "CBPP",  "DEAD_SPACE_VOL",
                                 "CARDIAC_OUTPUT", "FRC",            "HW_CCDEPTH"};
// Same rule as for the inputs: the order here has to match the Output enum, and the count of 6 is
// checked in ready().
const char* const kOutputs[6] = {"CPR_SESSION", "CPR_HANDPOS_M", "VENT_VOL_M", "ItoE_RATIO_M", "CCDEPTH_M", "CCRECOIL_M"};

enum Input {
    IN_PATIENT_TIME = 0, IN_HANDPOS = 1, IN_PM = 2, IN_SBP = 3, IN_DBP = 4, IN_MAP = 5,
    IN_FAL = 7, IN_FAR = 8, IN_VAL = 9, IN_VAR = 10, IN_CPRCOPP = 13, IN_CBPP = 14,
    IN_DEAD_SPACE = 15, IN_CARDIAC_OUTPUT = 16, IN_FRC = 17, IN_CCDEPTH = 18
};
enum Output { OUT_SESSION = 0, OUT_HANDPOS = 1, OUT_VENT_VOL = 2, OUT_ITOE = 3, OUT_CCDEPTH = 4, OUT_RECOIL = 5 };

// The compression in progress. While it is pushing, currentDepth equals maxDepth; once it is
// releasing, currentDepth holds the shallowest depth reached so far, which gives the recoil.
struct Compression {
    int64_t startUs;
    int state;  // 1 pushing, 2 releasing
    int32_t handPosition;
    float maxDepth;
    float currentDepth;
};
struct Ventilation {
    int64_t startUs;
    int state;  // 1 inflating, 2 released
};
// A finished compression or ventilation, timed by its start. For a ventilation the last three
// fields are 0, so readers have to check kind before they use them.
struct CPREvent {
    int kind;  // 1 compression, 2 ventilation
    int64_t startUs;
    float handPosition;
    float depth;
    float recoil;
};
// One breath, timed from startUs. The durations use -1 as "not reached yet", tested with isSet,
// because 0 is a valid value: it marks a phase that has just begun.
struct Breath {
    int64_t startUs;
    float inspirationMs;  // -1 until inspiration starts
    float expirationMs;   // -1 until inspiration ends
    float valAtStart;
    float varAtStart;
    float vt;
    float vtTotal;
    float i2e;  // -1 until computed
};
struct PerfusionSample {
    int32_t patientTimeMs;
    float coronary;
    float cerebral;
};

// All state of one control. The detectors keep at most one open compression, ventilation and
// breath, each valid only while its has flag is set, and move finished ones into the vectors that
// fillReport reads. beginSECPRControl resets everything except the hooks.
struct CPRState {
    SECPRHooks hooks{platform::wallClockUs, db_writeUsageLog};
    float lastPatientTime = 0.0f;
    float stepSeconds = 0.0f;
    bool stalled = false;
    int32_t sessionCounter = 0;
    int32_t reportNumber = 0;
    float lastPm = 0.0f, lastFlow = 0.0f, lastDepth = 0.0f;
    bool active = false;
    // Wall clock times. lastActivityUs drives the 60 s session timeout and is refreshed by
    // compressions and ventilations; lastFlowActivityUs drives the 5 s breath timeout.
    int64_t sessionStartUs = 0, lastActivityUs = 0, lastFlowActivityUs = 0;
    bool hasCompression = false, hasVentilation = false, hasBreath = false;
    Compression compression{};
    Ventilation ventilation{};
    Breath breath{};
    std::vector<CPREvent> events;
    std::vector<Breath> breaths;
    std::vector<PerfusionSample> samples;
    // Due times in patient time, not wall clock time. They are not reset when a session starts, so
    // a new session keeps to the same grid of whole steps.
    double nextSampleMs = 0.0, nextReportMs = 0.0;
};

CPRState* stateOf(SEControlComponent* c) { return c == nullptr ? nullptr : static_cast<CPRState*>(c->privateData); }

// Guards the fixed indexes: in() and out() are read with enum values without a bounds check, so
// the step functions call this first.
bool ready(SEControlComponent* c) {
    return stateOf(c) != nullptr && c->io.sep != nullptr && c->io.inputs.values.size() == 19 &&
           c->io.outputs.values.size() == 6;
}

float* in(SEControlComponent* c) { return c->io.inputs.values.data(); }
float* out(SEControlComponent* c) { return c->io.outputs.values.data(); }

int64_t now(CPRState* s) { return s->hooks.wallClockUs(); }
// The subtraction is done in 64 bit integers and the division in double, since a float could not
// hold a large microsecond time exactly enough for short gaps.
float msBetween(int64_t fromUs, int64_t toUs) { return static_cast<float>(static_cast<double>(toUs - fromUs) / 1000.0); }

// Half away from zero, saturating; not finite: 0.
int32_t roundHandPosition(float v) {
    if (!std::isfinite(v)) return 0;
    // 2.5 becomes 3 and -2.5 becomes -3. Working in double keeps the added 0.5 exact for large
    // floats.
    const double r = v >= 0.0f ? std::floor(double(v) + 0.5) : std::ceil(double(v) - 0.5);
    if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Cuts towards zero. 2147483520 is the largest float below 2^31; the next one up no longer fits an
// int32_t and casting it would be undefined, so the limits are handled before the cast.
int32_t wholeMs(float v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483520.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The share of the peak depth that has been released, from 0 to 1: a peak of 5 and a current depth
// of 1 give 0.8. The negated test also catches a NaN peak.
float recoil(float maxDepth, float current) {
    if (!(maxDepth > 0.0f)) return 0.0f;
    return std::clamp((maxDepth - current) / maxDepth, 0.0f, 1.0f);
}

// A flow of exactly 0.001 is neither inflow nor noInflow, so such a reading moves no breath phase.
bool inflow(float x) { return x > 0.001f; }
bool noInflow(float x) { return x < 0.001f; }
bool smallOutflow(float x) { return x > -0.83f && x < 0.0f; }
// Tells the -1 marker from a real duration, which may be 0.
bool isSet(float duration) { return duration > -0.5f; }

// Publishes a measurement so that it differs from the previous output even when two measurements
// in a row are equal. A value that is not finite is dropped and the old output stays.
void setOutputNudged(SEControlComponent* c, int index, float value) {
    const float v = nudgeSEMeasurement(out(c)[index], value);
    if (std::isfinite(v)) out(c)[index] = v;
}

void sendSessionEvent(SEControlComponent* c, bool on) {
    ORVASimulationEnginePatient* sep = c->io.sep;
    const int32_t pair[2] = {on ? 1 : 0, -1};
    const SimEventSource source{static_cast<uint32_t>(sep->coreServiceId), static_cast<uint32_t>(sep->patientId.load()),
                                pair};
    sendSESimulatorEvent(c->engine != nullptr ? getEngineGeneralService(c->engine) : nullptr, SIM_EVENT_CPR_SESSION,
                         &source);
}

// Opened by the first compression or ventilation. The detector calls this before it stores its own
// new event, and the report numbers start again from 0 while the session counter goes on.
void startSession(SEControlComponent* c, CPRState* s) {
    ++s->sessionCounter;
    s->reportNumber = 0;
    s->sessionStartUs = now(s);
    s->lastActivityUs = s->sessionStartUs;
    s->lastFlowActivityUs = s->sessionStartUs;
    s->hasBreath = false;
    s->active = true;
    s->lastPatientTime = in(c)[IN_PATIENT_TIME];
    out(c)[OUT_SESSION] = 1.0f;
    sendSessionEvent(c, true);
}

// Does nothing without an active session, so the end event is sent once per session. A compression
// or ventilation still open is dropped without becoming an event. Only the session and hand
// position outputs are cleared; the others keep their last values.
void stopSession(SEControlComponent* c, CPRState* s) {
    if (!s->active) return;
    s->active = false;
    s->events.clear();
    s->breaths.clear();
    s->samples.clear();
    s->hasCompression = s->hasVentilation = s->hasBreath = false;
    out(c)[OUT_SESSION] = 0.0f;
    out(c)[OUT_HANDPOS] = 0.0f;
    sendSessionEvent(c, false);
}

// Called once the next movement shows that the release is over, so currentDepth is then the
// shallowest point and the recoil is final.
void finishCompression(CPRState* s) {
    const Compression& k = s->compression;
    const float r = recoil(k.maxDepth, k.currentDepth);
    s->events.push_back({1, k.startUs, static_cast<float>(k.handPosition), k.maxDepth, r});
    CSLOG(com_kelmo::CSLOG_INFO, kSECPRControlSource) << "New compression detected (Depth " << k.maxDepth << " Recoil " << r
                                          << "% Hand position " << k.handPosition << ")";
    s->hasCompression = false;
}

void finishVentilation(CPRState* s) {
    s->events.push_back({2, s->ventilation.startUs, 0.0f, 0.0f, 0.0f});
    CSLOG(com_kelmo::CSLOG_INFO, kSECPRControlSource) << "New ventilation detected";
    s->hasVentilation = false;
}

// Follows one compression through changing depth readings. With 0.6, 4, 5, 3, 1, 2 it opens at
// 0.6, peaks at 5, turns to releasing at 3 with recoil 0.4 and reaches 0.8 at 1. The 2 is deeper
// than the 1, so the compression is stored with depth 5 and recoil 0.8, and a new one opens at 2
// in the same call.
void detectCompression(SEControlComponent* c, CPRState* s, float d, int32_t h) {
    if (s->hasCompression && s->compression.state == 2 && s->compression.currentDepth < d) finishCompression(s);
    if (!s->hasCompression) {
        // Readings below 0.5 open nothing and do not refresh lastActivityUs, so small noise at
        // rest cannot keep a session alive.
        if (d < 0.5f) return;
        if (!s->active) startSession(c, s);
        // A released ventilation is closed first so that its event lies before this compression in
        // the list; fillReport relies on neighbouring events to measure gaps.
        if (s->hasVentilation && s->ventilation.state == 2) finishVentilation(s);
        // A first hand position of 2 is stored as 1; a later reading of 2 while still pushing can
        // raise it again.
        s->compression = {now(s), 1, h == 2 ? 1 : h, d, d};
        s->hasCompression = true;
        s->hooks.writeUsage("CPR", "CHEST_COMPRESSION", 1.0f, 0);
        s->lastActivityUs = now(s);
        return;
    }
    Compression& k = s->compression;
    if (k.state == 1) {
        // The first reading shallower than the peak ends the push. Depth and hand position are
        // published here, once per compression, because the peak is now final.
        if (k.maxDepth > d) {
            k.state = 2;
            k.currentDepth = d;
            setOutputNudged(c, OUT_CCDEPTH, k.maxDepth);
            out(c)[OUT_HANDPOS] = static_cast<float>(k.handPosition);
            setOutputNudged(c, OUT_RECOIL, recoil(k.maxDepth, k.currentDepth));
        } else {
            k.maxDepth = std::max(k.maxDepth, d);
            k.currentDepth = k.maxDepth;
            if (h > k.handPosition) k.handPosition = h;
        }
    } else if (k.currentDepth > d) {
        k.currentDepth = d;
        setOutputNudged(c, OUT_RECOIL, recoil(k.maxDepth, k.currentDepth));
    }
    s->lastActivityUs = now(s);
}

// Follows one ventilation by the pressure threshold of 3. With 5, 2, 4 it opens at 5, is released
// at 2, and at 4 is stored while a new one opens. A reading of exactly 3 can open a ventilation
// but does not close a released one.
void detectVentilation(SEControlComponent* c, CPRState* s, float p) {
    if (s->hasVentilation && s->ventilation.state == 2 && p > 3.0f) finishVentilation(s);
    if (!s->hasVentilation) {
        if (p < 3.0f) return;
        if (!s->active) startSession(c, s);
        // Only a compression already releasing is closed; one still being pushed stays open and
        // goes on in detectCompression.
        if (s->hasCompression && s->compression.state == 2) finishCompression(s);
        s->ventilation = {now(s), 1};
        s->hasVentilation = true;
        s->hooks.writeUsage("CPR", "VENTILATION", 1.0f, 0);
        s->lastActivityUs = now(s);
        return;
    }
    if (s->ventilation.state == 1 && p < 3.0f) s->ventilation.state = 2;
    s->lastActivityUs = now(s);
}

// Moves the open breath through inspiration and expiration using the mean flow x. It has to run
// every active cycle, not only when the flow changes, because the durations grow and the timeout
// expires under a constant flow too.
void detectBreath(SEControlComponent* c, CPRState* s, float x) {
    if (!s->active) return;
    const int64_t t = now(s);
    if (s->hasBreath) {
        Breath& b = s->breath;
        const bool timedOut = msBetween(s->lastFlowActivityUs, t) >= 5000.0f;
        // A breath can close only after expiration began: either new inflow starts the next one,
        // or 5 s pass in which the flow was only a small outflow.
        if (isSet(b.expirationMs) && (inflow(x) || timedOut)) {
            // New inflow fixes the end of expiration at this moment. After a timeout the duration
            // from the previous update is kept.
            if (!timedOut) b.expirationMs = msBetween(b.startUs, t) - b.inspirationMs;
            // The ratio is expiration divided by inspiration: 1000 ms in and 2000 ms out give 2.
            if (b.inspirationMs > 0.0f && b.expirationMs > 0.0f) b.i2e = b.expirationMs / b.inspirationMs;
            const float period = (std::max(0.0f, b.expirationMs) + std::max(0.0f, b.inspirationMs)) / 60000.0f;
            // Breaths with a net volume of 60 or less are discarded without a trace in the
            // reports.
            if (period > 0.0f && b.vt > 60.0f) {
                CSLOG(com_kelmo::CSLOG_INFO, kSECPRControlSource) << "CPRMonitoring detected a new breath (vtTotal " << b.vtTotal
                                                      << " vt " << b.vt << " I2E " << b.i2e << ")";
                setOutputNudged(c, OUT_ITOE, b.i2e);
                s->breaths.push_back(b);
            }
            s->hasBreath = false;
        }
    }
    // Not an else: the inflow that closed one breath can open the next in the same call, so the
    // two join without a gap.
    if (!s->hasBreath) {
        if (smallOutflow(x) || in(c)[IN_PM] < 3.0f) return;
        // The volumes at the start are kept as the baseline from which the breath volume is
        // computed later.
        s->breath = {t, -1.0f, -1.0f, in(c)[IN_VAL], in(c)[IN_VAR], 0.0f, 0.0f, -1.0f};
        s->hasBreath = true;
        s->lastFlowActivityUs = t;
        CSLOG(com_kelmo::CSLOG_INFO, kSECPRControlSource) << "Starting a breath with fal " << in(c)[IN_VAL] << " far " << in(c)[IN_VAR];
    }
    Breath& b = s->breath;
    // The first inflow sets the duration to 0, later calls measure it from the start of the
    // breath, and the first call without inflow extends it one last time before it is frozen.
    if (inflow(x) || (noInflow(x) && isSet(b.inspirationMs) && !isSet(b.expirationMs))) {
        b.inspirationMs = isSet(b.inspirationMs) ? msBetween(b.startUs, t) : 0.0f;
    }
    if (noInflow(x)) {
        if (!isSet(b.inspirationMs)) return;
        if (isSet(b.expirationMs)) {
            b.expirationMs = msBetween(b.startUs, t) - b.inspirationMs;
        } else {
            b.expirationMs = 0.0f;
            // Each volume counts only above its start value or half of FRC, whichever is larger.
            // With FRC 2000, VAR going from 1100 to 1400 gives 300 and VAL from 900 to 1300 also
            // gives 300, since 1000 replaces 900. vtTotal is 600, and a dead space of 150 leaves
            // vt 450.
            const float floorVolume = in(c)[IN_FRC] * 0.5f;
            b.vtTotal = std::max(0.0f, in(c)[IN_VAR] - std::max(floorVolume, b.varAtStart)) +
                        std::max(0.0f, in(c)[IN_VAL] - std::max(floorVolume, b.valAtStart));
            b.vt = std::max(0.0f, b.vtTotal - in(c)[IN_DEAD_SPACE]);
            setOutputNudged(c, OUT_VENT_VOL, b.vt);
        }
    }
    // A small outflow does not count as activity, so the 5 s timeout runs on through the tail of
    // an expiration.
    if (!smallOutflow(x)) s->lastFlowActivityUs = t;
}

void checkTimeout(SEControlComponent* c, CPRState* s) {
    // The integer division counts whole seconds, so 59.9 s is still 59 and the session goes on.
    // Flow and breaths do not refresh lastActivityUs.
    if (s->active && (now(s) - s->lastActivityUs) / 1000000 >= 60) stopSession(c, s);
}

// The due times start at 0 ms of patient time and advance in whole steps until they exceed the
// patient time: the first multiple of the step above it (no loop, whatever the jump).
double nextMultipleAbove(float patientTime, double step) { return (std::floor(double(patientTime) / step) + 1.0) * step; }

float finiteOr0(float v) { return std::isfinite(v) ? v : 0.0f; }

// The statistics of one group (the session or the last minute).
struct Group {
    // Intervals count only gaps between neighbouring events of the same kind, so an unbroken run
    // of n compressions has n - 1 of them. The sums are in seconds.
    int32_t compressions = 0, ventilations = 0, intervals = 0, ventIntervals = 0;
    float depthSum = 0, recoilSum = 0, maxDepth = 0, intervalSum = 0, handsOff = 0, ventIntervalSum = 0;
    float meanDepth() const { return compressions > 0 ? depthSum / float(compressions) : 0.0f; }
};

// Builds the report from the stored events, breaths and samples. Events and breaths are aged by
// the wall clock, perfusion samples by patient time. Each call takes the next report number.
void fillReport(SEControlComponent* c, CPRState* s, SimCPRReportBody* r) {
    // Fields that are not computed below stay 0, which is what a group without data reports.
    std::memset(r, 0, sizeof *r);
    const int64_t t = now(s);
    ++s->reportNumber;
    r->sessionNumber = s->sessionCounter;
    r->sessionSeconds = msBetween(s->sessionStartUs, t) / 1000.0f;
    r->reportNumber = s->reportNumber;
    r->patientTimeMs = s->lastPatientTime;
    r->systolicPressure = in(c)[IN_SBP];
    r->diastolicPressure = in(c)[IN_DBP];
    r->meanPressure = in(c)[IN_MAP];
    r->cardiacOutput = in(c)[IN_CARDIAC_OUTPUT];

    float coronary = 0, cerebral = 0;
    int32_t kept = 0;
    const float patientTime = s->lastPatientTime;
    // Samples more than 15 s of patient time old are removed for good: at 26000 ms one from 10000
    // goes and one from 11000 stays.
    std::erase_if(s->samples, [&](const PerfusionSample& p) { return float(p.patientTimeMs) + 15000.0f < patientTime; });
    for (const PerfusionSample& p : s->samples) {
        coronary += p.coronary;
        cerebral += p.cerebral;
        ++kept;
    }
    if (kept > 0) {
        r->meanCoronaryPerfusion15 = coronary / float(kept);
        r->meanCerebralPerfusion15 = cerebral / float(kept);
    }
    // Without events the report carries only the session data, pressures, cardiac output and
    // perfusion; the breath means below are skipped too.
    if (s->events.empty()) return;

    Group all, minute;
    // The first gap is measured from the session start, so the time before the first event counts
    // as hands off.
    int64_t previous = s->sessionStartUs;
    int previousKind = 0;
    for (const CPREvent& e : s->events) {
        const float age = msBetween(e.startUs, t);
        const float gap = msBetween(previous, e.startUs);
        const bool recent = age < 60000.0f;
        if (e.kind == 1) {
            ++all.compressions;
            all.depthSum += e.depth;
            all.recoilSum += e.recoil;
            all.maxDepth = std::max(all.maxDepth, e.depth);
            if (recent) {
                ++minute.compressions;
                // Taken from the current output, not from the position stored with the event.
                r->handPosition60 = out(c)[OUT_HANDPOS];
                minute.depthSum += e.depth;
                minute.recoilSum += e.recoil;
                minute.maxDepth = std::max(minute.maxDepth, e.depth);
            }
            // Two compressions up to 6 s apart count as continuous work. A longer gap, or one that
            // follows another kind of event, is hands off time.
            if (previousKind == 1 && gap <= 6000.0f) {
                if (gap > 0.0f) {
                    all.intervalSum += gap / 1000.0f;
                    ++all.intervals;
                    if (recent) {
                        minute.intervalSum += gap / 1000.0f;
                        ++minute.intervals;
                    }
                }
            } else {
                all.handsOff += gap / 1000.0f;
                if (recent) minute.handsOff += gap / 1000.0f;
            }
        } else {
            ++all.ventilations;
            if (recent) ++minute.ventilations;
            // A ventilation rate needs two ventilations with no compression between them, at most
            // 20 s apart.
            if (previousKind == 2 && gap > 0.0f && gap <= 20000.0f) {
                all.ventIntervalSum += gap / 1000.0f;
                ++all.ventIntervals;
                if (recent) {
                    minute.ventIntervalSum += gap / 1000.0f;
                    ++minute.ventIntervals;
                }
            }
            // The time before a ventilation is time without compressions.
            all.handsOff += gap / 1000.0f;
            if (recent) minute.handsOff += gap / 1000.0f;
        }
        previous = e.startUs;
        previousKind = e.kind;
    }
    const float sinceLast = msBetween(previous, t);
    // A pause still running has no closing event yet, so it is added here once it exceeds 6 s, and
    // only to the last minute.
    if (sinceLast > 6000.0f) minute.handsOff += sinceLast / 1000.0f;

    // Pointers to matching report fields let one loop fill both the session and the last minute;
    // the order of the initialisers has to follow this declaration.
    struct Fields {
        float *rate, *meanDepth, *maxDepth, *deviation, *meanRecoil, *fraction, *ventRate;
        int32_t *compressions, *ventilations;
    };
    const Fields sessionFields{&r->compressionRate, &r->meanDepth,  &r->maxDepth,        &r->depthDeviation, &r->meanRecoil,
                               &r->compressionFraction, &r->ventilationRate, &r->compressions, &r->ventilations};
    const Fields minuteFields{&r->compressionRate60, &r->meanDepth60, &r->maxDepth60, &r->depthDeviation60,
                              &r->meanRecoil60,      &r->compressionFraction60, &r->ventilationRate60,
                              &r->compressions60,    &r->ventilations60};
    for (int k = 0; k < 2; ++k) {
        const Group& g = k == 0 ? all : minute;
        const Fields& f = k == 0 ? sessionFields : minuteFields;
        *f.compressions = g.compressions;
        *f.ventilations = g.ventilations;
        *f.maxDepth = g.maxDepth;
        if (g.compressions > 0) {
            *f.meanDepth = g.meanDepth();
            *f.meanRecoil = g.recoilSum / float(g.compressions);
        }
        // Ten intervals that add up to 6 s give a rate of 100 per minute. With 2 s of hands off
        // time the fraction below is 6 / 8 = 0.75. A zero divisor leaves the field at 0.
        if (g.intervalSum > 0.0f) *f.rate = float(g.intervals) * 60.0f / g.intervalSum;
        if (g.intervalSum + g.handsOff > 0.0f) *f.fraction = g.intervalSum / (g.intervalSum + g.handsOff);
        if (g.ventIntervalSum > 0.0f) *f.ventRate = float(g.ventIntervals) * 60.0f / g.ventIntervalSum;
    }
    // A second pass is needed because the deviation uses the final mean. Depths 4 and 6 have mean
    // 5, squares adding up to 2 and a deviation of 1.
    float squares = 0, squares60 = 0;
    for (const CPREvent& e : s->events) {
        if (e.kind != 1) continue;
        squares += (e.depth - all.meanDepth()) * (e.depth - all.meanDepth());
        if (msBetween(e.startUs, t) < 60000.0f) squares60 += (e.depth - minute.meanDepth()) * (e.depth - minute.meanDepth());
    }
    if (all.compressions > 0) r->depthDeviation = std::sqrt(squares / float(all.compressions));
    if (minute.compressions > 0) r->depthDeviation60 = std::sqrt(squares60 / float(minute.compressions));

    float vtSum = 0, i2eSum = 0, vt60 = 0, i2e60 = 0, vtTotal60 = 0;
    int32_t count60 = 0;
    for (const Breath& b : s->breaths) {
        vtSum += b.vt;
        i2eSum += b.i2e;
        if (msBetween(b.startUs, t) < 60000.0f) {
            ++count60;
            vt60 += b.vt;
            i2e60 += b.i2e;
            vtTotal60 += b.vtTotal;
        }
    }
    if (count60 > 0) {
        // The part of the last minute that the session covers, used to scale volumes to a full
        // minute: after 30 s it is 0.5, so breaths with a total vt of 1500 report 3000.
        const float covered = std::min(msBetween(s->sessionStartUs, t), 60000.0f) / 60000.0f;
        r->meanTidalVolume60 = vt60 / float(count60);
        r->meanIERatio60 = i2e60 / float(count60);
        if (covered > 0.0f) {
            r->minuteVolumeTotal60 = vtTotal60 / covered;
            r->minuteVolume60 = vt60 / covered;
        }
    }
    if (!s->breaths.empty()) {
        r->meanTidalVolume = vtSum / float(s->breaths.size());
        r->meanIERatio = i2eSum / float(s->breaths.size());
    }
}

void sendReport(SEControlComponent* c, CPRState* s) {
    SimCPRReportBody body;
    fillReport(c, s, &body);
    // Nothing that is not finite leaves the engine (a patient value can be NaN while unset).
    float* words = reinterpret_cast<float*>(&body);
    // The loop below treats the report as 35 words of 4 bytes; a change in its size stops the
    // build here.
    static_assert(sizeof body == 35 * sizeof(float));
    // Positions holding integers, which must be skipped: an integer such as -1 has the bits of a
    // NaN and would be turned into 0. The list has to follow the layout of SimCPRReportBody.
    const int integerWords[] = {0, 2, 9, 12, 24, 31};
    for (int i = 0; i < 35; ++i) {
        if (std::find(std::begin(integerWords), std::end(integerWords), i) != std::end(integerWords)) continue;
        words[i] = finiteOr0(words[i]);
    }
    ORVASimulationEnginePatient* sep = c->io.sep;
    const SimEventSource source{static_cast<uint32_t>(sep->coreServiceId), static_cast<uint32_t>(sep->patientId.load()),
                                &body};
    if (sendSESimulatorEvent(c->engine != nullptr ? getEngineGeneralService(c->engine) : nullptr, SIM_EVENT_CPR_REPORT,
                             &source) == -1) {
        // A failed send is only logged. The caller still moves on to the next due time, so the
        // report is not sent again.
        CSLOG(com_kelmo::CSLOG_ERROR, kSECPRControlSource) << "Error generating the CPR report!";
    }
}

// Runs begin, then cycles, then end on one thread. Begin reads the inputs first and the loop reads
// them after each sleep, so a cycle works on values taken just before it. If begin fails, nothing
// is left to end.
void cprThread(SEControlComponent* c) {
    if (beginSECPRControl(c) != 0) return;
    while (c->threadFlag.load() == 1) {
        const int32_t sleepUs = cycleSECPRControl(c);
        for (int32_t slept = 0; slept < sleepUs && c->threadFlag.load() == 1; slept += kSliceUs) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::min(kSliceUs, sleepUs - slept)));
        }
        processSEControlComponentInputs(&c->io);
    }
    endSECPRControl(c);
}

// Frees the private state and the IO but not the component itself. The thread must have finished
// before, because its steps use the state deleted here.
int releaseCPR(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSECPRControlSource);
        return -1;
    }
    delete stateOf(c);
    c->privateData = nullptr;
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

}  // namespace

// Returns the first value, going upwards from the given one, that lies more than 0.0001 from the
// old value. A NaN fails the comparison and is returned unchanged, which setOutputNudged filters
// out.
float nudgeSEMeasurement(float old, float value) {
    float r = value;
    while (std::fabs(old - r) <= 0.0001f) {
        // At large magnitudes 0.0001 is below half a step: take the next representable value.
        r = std::max(r + 0.0001f, std::nextafter(r, std::numeric_limits<float>::infinity()));
    }
    return r;
}

// Returns null if either allocation fails, with nothing left behind. The pointers are set after
// the common init so that it cannot overwrite them.
SEControlComponent* createCPRControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* s = new (std::nothrow) CPRState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    initSEControlComponent(c);
    c->privateData = s;
    c->setup = setupCPRControl;
    c->release = releaseCPR;
    c->threadProcedure = cprThread;
    return c;
}

int setupCPRControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSECPRControlSource);
        return -1;
    }
    // The counts have to equal the lengths of kInputs and kOutputs, and ready() checks for the
    // same numbers.
    if (beginSEControlComponentSetup(c, engine, SE_KIND_CPR, 19, 6, nullptr) != 0) return -1;
    for (const char* alias : kInputs) {
        if (addSEControlComponentInputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSECPRControlSource) << "Error adding an input for " << c->displayName << ": " << alias;
            return -1;
        }
    }
    for (const char* alias : kOutputs) {
        if (addSEControlComponentOutputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSECPRControlSource) << "Error adding an output for " << c->displayName << ": " << alias;
            return -1;
        }
    }
    return 0;
}

// A null member keeps the hook in place, so a test can replace just one of them. The choice
// survives beginSECPRControl.
int setSECPRControlHooks(SEControlComponent* c, const SECPRHooks* hooks) {
    CPRState* s = stateOf(c);
    if (s == nullptr || hooks == nullptr) {
        CS_ARGCHECK_TRACE(kSECPRControlSource);
        return -1;
    }
    if (hooks->wallClockUs != nullptr) s->hooks.wallClockUs = hooks->wallClockUs;
    if (hooks->writeUsage != nullptr) s->hooks.writeUsage = hooks->writeUsage;
    return 0;
}

int beginSECPRControl(SEControlComponent* c) {
    if (!ready(c)) {
        CS_ARGCHECK_TRACE(kSECPRControlSource);
        return -1;
    }
    CPRState* s = stateOf(c);
    // Saved across the reset below, which would otherwise put the default hooks back.
    const SECPRHooks hooks = s->hooks;
    *s = CPRState{};
    s->hooks = hooks;
    s->events.reserve(1024);
    s->breaths.reserve(16);
    detachSEControlComponentIOProcessing(&c->io);
    processSEControlComponentInputs(&c->io);
    // Starts from the current patient time so that the first cycle does not see the whole elapsed
    // time as one step.
    s->lastPatientTime = in(c)[IN_PATIENT_TIME];
    return 0;
}

// One step: detect on the current inputs, then sample, report and write the outputs. Returns how
// long to sleep, short during a session so that quick movements are caught.
int32_t cycleSECPRControl(SEControlComponent* c) {
    if (!ready(c)) {
        CS_ARGCHECK_TRACE(kSECPRControlSource);
        return kIdleSleepUs;
    }
    CPRState* s = stateOf(c);
    const float* v = in(c);
    const float patientTime = v[IN_PATIENT_TIME];
    s->stepSeconds = std::isfinite(patientTime) ? (patientTime - s->lastPatientTime) / 1000.0f : 0.0f;
    // Keeps the last finite time, so a gap in the patient clock does not reach the reports.
    if (std::isfinite(patientTime)) s->lastPatientTime = patientTime;
    // Paused is the patient's state and speed: a cycle that saw no tick of the patient's clock
    // (late on a busy machine) still watches the hardware.
    s->stalled = isSEControlPatientPaused(c);

    // Events are timed by the wall clock, which fits the patient only at normal speed. The timeout
    // check is skipped here as well, but its clock runs on, so a session paused for over 60 s can
    // end in the first cycle after resuming.
    if (!s->stalled && getSEPatientSpeed(c->io.sep) == 1.0f) {
        // Values that are not finite are not measurements: the detectors ignore them.
        const float depth = v[IN_CCDEPTH];
        // Only a changed reading counts, so a sensor held at one value does not keep the session
        // alive.
        if (std::isfinite(depth) && depth != s->lastDepth) {
            s->lastDepth = depth;
            detectCompression(c, s, depth, roundHandPosition(v[IN_HANDPOS]));
        }
        const float flow = (v[IN_FAL] + v[IN_FAR]) * 0.5f;
        if (std::isfinite(flow) && flow != s->lastFlow) {
            s->lastFlow = flow;
            detectBreath(c, s, flow);
        }
        const float pm = v[IN_PM];
        if (std::isfinite(pm) && pm != s->lastPm) {
            s->lastPm = pm;
            detectVentilation(c, s, pm);
        }
        if (s->active) {
            // Runs again even if the flow did not change, to advance the durations, and lets a
            // session just opened by a ventilation start its breath in the same cycle.
            if (std::isfinite(flow)) detectBreath(c, s, flow);
            checkTimeout(c, s);
            // The session is tested again because checkTimeout may just have ended it. A NaN
            // patient time fails the comparison, so nothing is sampled.
            if (s->active && s->nextSampleMs <= patientTime) {
                s->samples.push_back({wholeMs(patientTime), v[IN_CPRCOPP], v[IN_CBPP]});
                s->nextSampleMs = nextMultipleAbove(patientTime, 1000.0);
            }
            if (s->active && s->nextReportMs <= patientTime) {
                sendReport(c, s);
                // A report at 31000 ms sets the next one to 45000, so a late cycle does not shift
                // the later due times.
                s->nextReportMs = nextMultipleAbove(patientTime, 15000.0);
            }
        }
    }
    // Written on every cycle, also while paused.
    writeSEControlComponentOutputs(&c->io);
    return s->active ? kActiveSleepUs : kIdleSleepUs;
}

int endSECPRControl(SEControlComponent* c) {
    if (!ready(c)) {
        CS_ARGCHECK_TRACE(kSECPRControlSource);
        return -1;
    }
    CPRState* s = stateOf(c);
    // Comes first so that an open session still sends its end event; the fill after it clears the
    // outputs that stopSession leaves alone.
    stopSession(c, s);
    std::fill(c->io.outputs.values.begin(), c->io.outputs.values.end(), 0.0f);
    writeSEControlComponentOutputs(&c->io);
    s->events = {};
    s->breaths = {};
    s->samples = {};
    return 0;
}
