// QUDActiveControl: VAD and imaging-station relays, connection status and VAD alarm events.
// Only the component's own thread (or a test driving the steps) touches the private state and
// the outputs; no lock of its own.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEQUDSelviControls.h"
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

namespace {

const char* const kSEQUDActiveControlSource = "ORVASEControlComponent";
const char* const kName = "QUDActiveControl";
constexpr int32_t kCycleUs = 2000;
constexpr int64_t kKeepAliveUs = 30000000;    // the station counts as connected this long
constexpr int64_t kMoveAlarmUs = 30000000;    // one move alarm per window
constexpr int64_t kLowBloodHoldUs = 4000000;  // a low-blood-volume change must last this long
// resetBeat starts each minimum here so that the first sample below 999.9 replaces it: samples of
// 80, 120 and 100 leave 80.
constexpr float kBeatMinimumStart = 999.9f;

// A name's position in this table is its slot number in enum Input, because setup adds the aliases
// in this order. Moving or inserting a name means changing the enum, and a new name also changes
// the count of 25 in ready and setup.
const char* const kInputs[25] = {"PATIENT_TIME",       "FVAD",
                                 "HW_KEEPALIVE",       "HW_ROQDEMOMODE",
                                 "HW_VAD_MOVE_ALARM",  "HW_VAD_SUCTION",
                                 "HW_VAD_POSITION_ALARM", "HW_VAD_OFFSET_ALARM",
                                 "HW_VAD_SUCTION_FAILED", "ABEATCLK",
                                 "ROQECGTIMING",       "EXT_AOP",
                                 "EXT_LVP",            "ROQIMAGINGMODE",
                                 "ROQDISPLAYCONFIG",   "ROQDEFAULTUSVIEW",
                                 "ROQTARGETVADPOSITION", "ROQREQUESTFACILITATOR",
                                 "VAD_REQUESTSUCTION", "VAD_REQUESTPOSITION",
                                 "VAD_LOWBLOODVOL",    "HW_VAD_RPM",
                                 "HW_VAD_TYPE",        "HW_VAD_POSITION",
                                 "HW_VAD_LVAV"};
// Slots follow enum Output in the same way. The two pressures and the flow take four slots in a
// row (value, minimum, maximum, mean), so HW_AOP is slot 1 and its figures are slots 2 to 4.
const char* const kOutputs[27] = {"ROQCONNECTIONSTATUS", "HW_AOP",        "HW_AOP_MIN",          "HW_AOP_MAX",
                                  "HW_AOP_AVG",          "HW_LVP",        "HW_LVP_MIN",          "HW_LVP_MAX",
                                  "HW_LVP_AVG",          "HW_FVAD",       "HW_FVAD_MIN",         "HW_FVAD_MAX",
                                  "HW_FVAD_AVG",         "VAD_SUCTION",   "HW_ABEATCLK",         "HW_ROQECGTIMING",
                                  "HW_ROQIMAGINGMODE",   "HW_ROQDISPLAYCONFIG", "HW_ROQDEFAULTUSVIEW",
                                  "HW_ROQTARGETVADPOSITION", "HW_ROQREQUESTFACILITATOR", "HW_VAD_REQUESTSUCTION",
                                  "HW_VAD_REQUESTPOSITION", "HW_VAD_LOWBLOODVOL", "VAD_RPM", "VAD_TYPE", "VAD_POSITION"};

// Seven settings fill slots 13 to 19 from IN_SETTINGS_FIRST on without names of their own, which
// is why IN_LOWBLOODVOL sets the count again at 20.
enum Input {
    IN_PATIENT_TIME = 0, IN_FVAD, IN_KEEPALIVE, IN_DEMOMODE, IN_MOVE, IN_SUCTION, IN_POSITION_ALARM, IN_OFFSET,
    IN_SUCTION_FAILED, IN_BEATCLK, IN_ECGTIMING, IN_AOP, IN_LVP, IN_SETTINGS_FIRST, IN_LOWBLOODVOL = 20, IN_RPM,
    IN_TYPE, IN_POSITION, IN_LVAV
};
enum Output {
    OUT_STATUS = 0, OUT_AOP = 1, OUT_LVP = 5, OUT_FVAD = 9, OUT_SUCTION = 13, OUT_BEATCLK = 14, OUT_ECGTIMING = 15,
    OUT_SETTINGS_FIRST = 16, OUT_LOWBLOODVOL = 23, OUT_RPM = 24, OUT_TYPE = 25, OUT_POSITION = 26
};

struct Beat {
    float minimum = kBeatMinimumStart, maximum = 0.0f, sum = 0.0f;
};

// What has to last from one cycle to the next. The suction line has no "last" field here because
// alarmPart compares it with its own output slot. moveSet and keepAliveSet tell whether the
// matching time has been taken at all.
struct QUDState {
    int64_t (*wallClockUs)() = platform::wallClockUs;
    float lastBeatClock = 0.0f;
    float lastPatientTime = 0.0f;
    float lastKeepAlive = 0.0f;
    bool keepAliveSet = false;
    int64_t keepAliveUs = 0;
    Beat beats[3];  // EXT_AOP, EXT_LVP, the converted flow
    int32_t samples = 0;
    float lastMove = 0.0f, lastPosition = 0.0f, lastOffset = 0.0f, lastSuctionFailed = 0.0f;
    bool moveSet = false;
    int64_t moveUs = 0;
    // The last time the low-blood-volume input agreed with its output, was not finite, or was
    // passed on; the hold time counts from here.
    int64_t lowBloodUs = 0;
    int64_t nowUs = 0;  // the time taken by the last relay part
};

QUDState* stateOf(SEControlComponent* c) { return c == nullptr ? nullptr : static_cast<QUDState*>(c->privateData); }

// The steps index the value arrays by the enums without further checks, so exactly 25 inputs and
// 27 outputs must be there first.
bool ready(SEControlComponent* c) {
    return stateOf(c) != nullptr && c->io.sep != nullptr && c->io.inputs.values.size() == 25 &&
           c->io.outputs.values.size() == 27;
}

// The whole part of a peer's value, saturating; not finite: 0.
int32_t wholePart(float v) {
    // This catches infinity as well, so an infinite value gives 0 and not a limit.
    if (!std::isfinite(v)) return 0;
    // Converting a float outside the int32_t range is undefined in C++. 2147483520 is the largest
    // float below 2^31, so from there on the limit is returned without a cast.
    if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483520.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Takes the distance in either direction, so a wall clock set back by more than the limit also
// counts as far apart. A distance of exactly the limit does not.
bool farApart(int64_t aUs, int64_t bUs, int64_t limitUs) {
    const int64_t d = aUs - bUs;
    return (d < 0 ? -d : d) > limitUs;
}

void resetBeat(QUDState* s) {
    for (Beat& b : s->beats) b = Beat{};
    s->samples = 0;
}

// Relayed values that are not finite are not passed on: the output keeps its value.
void relay(float* out, int index, float value) {
    if (std::isfinite(value)) out[index] = value;
}

// Sends the pair {alarm number, flag}; alarms that carry no flag pass -1 as the second value. The
// result is reduced to 0 or -1.
int sendAlarm(SEControlComponent* c, int32_t first, int32_t second) {
    ORVASimulationEnginePatient* sep = c->io.sep;
    const int32_t pair[2] = {first, second};
    const SimEventSource source{static_cast<uint32_t>(sep->coreServiceId), static_cast<uint32_t>(sep->patientId.load()),
                                pair};
    return sendSESimulatorEvent(c->engine != nullptr ? getEngineGeneralService(c->engine) : nullptr,
                                EVT_VADALARM_SIMULATOR, &source) == -1
               ? -1
               : 0;
}

// Works from the input slots to the output slots in one pass. The order matters in two places: a
// finished beat is published before the new sample is added, and the connection status is settled
// before the position that depends on it.
void relayPart(QUDState* s, const float* in, float* out) {
    // The time is taken once so that all the decisions of a cycle agree. alarmPart uses it too,
    // and as this part is skipped while the patient is paused, the time it sees then stands still.
    s->nowUs = s->wallClockUs();
    // An FVAD of 100 becomes 6; both the beat figures and HW_FVAD use the converted value.
    const float flow = in[IN_FVAD] * 0.06f;
    // Any change of the beat clock ends the beat. The finite test is needed because NaN differs
    // from every value and would end a beat in each cycle.
    if (in[IN_BEATCLK] != s->lastBeatClock && std::isfinite(in[IN_BEATCLK])) {
        const int firstOut[3] = {2, 6, 10};
        for (int k = 0; k < 3; ++k) {
            const Beat& b = s->beats[k];
            out[firstOut[k]] = b.minimum;
            out[firstOut[k] + 1] = b.maximum;
            // A beat may end without one usable sample, so the division is guarded. Samples of 80,
            // 120 and 100 give 300 / 3 = 100.
            out[firstOut[k] + 2] = s->samples > 0 ? b.sum / float(s->samples) : 0.0f;
        }
        resetBeat(s);
        s->lastBeatClock = in[IN_BEATCLK];
    }
    const float sample[3] = {in[IN_AOP], in[IN_LVP], flow};
    // The three signals share one sample count, so a sample is taken for all of them or for none;
    // otherwise the sum of one would be divided by the count of another.
    if (std::isfinite(sample[0]) && std::isfinite(sample[1]) && std::isfinite(sample[2])) {
        for (int k = 0; k < 3; ++k) {
            Beat& b = s->beats[k];
            b.minimum = std::min(b.minimum, sample[k]);
            b.maximum = std::max(b.maximum, sample[k]);
            b.sum += sample[k];
        }
        ++s->samples;
    }
    // A change in either direction counts as a sign of life, so a counter that wraps round or
    // restarts still keeps the station connected.
    if (in[IN_KEEPALIVE] != s->lastKeepAlive && std::isfinite(in[IN_KEEPALIVE])) {
        s->lastKeepAlive = in[IN_KEEPALIVE];
        s->keepAliveSet = true;
        s->keepAliveUs = s->nowUs;
    }
    int32_t status = 0;
    // 0 is not connected, 1 connected with HW_ROQDEMOMODE at 0, 2 connected with another mode. The
    // station is still connected at exactly 30 s.
    if (s->keepAliveSet && !farApart(s->nowUs, s->keepAliveUs, kKeepAliveUs)) status = in[IN_DEMOMODE] == 0.0f ? 1 : 2;
    out[OUT_STATUS] = float(status);

    relay(out, OUT_FVAD, flow);
    relay(out, OUT_BEATCLK, in[IN_BEATCLK]);
    relay(out, OUT_ECGTIMING, in[IN_ECGTIMING]);
    relay(out, OUT_AOP, in[IN_AOP]);
    relay(out, OUT_LVP, in[IN_LVP]);
    // Inputs 13 to 19 go to outputs 16 to 22, so both tables must keep the seven settings in the
    // same order.
    for (int k = 0; k < 7; ++k) relay(out, OUT_SETTINGS_FIRST + k, in[IN_SETTINGS_FIRST + k]);

    const float lowBlood = in[IN_LOWBLOODVOL];
    // Agreement with the output restarts the wait. If the input leaves 0 at 10 s and returns at 12
    // s, nothing is passed on; if it stays away, the change goes out in the first cycle after 14
    // s. Moving from 1 to 2 meanwhile does not restart the wait, and the value then present is the
    // one passed on.
    if (out[OUT_LOWBLOODVOL] == lowBlood || !std::isfinite(lowBlood)) {
        s->lowBloodUs = s->nowUs;
    } else if (s->nowUs - s->lowBloodUs > kLowBloodHoldUs) {
        CSLOG(com_kelmo::CSLOG_INFO, kSEQUDActiveControlSource) << "QUD control detected a Low blood volume condition change to: "
                                              << wholePart(lowBlood);
        out[OUT_LOWBLOODVOL] = lowBlood;
        s->lowBloodUs = s->nowUs;
    }

    relay(out, OUT_RPM, in[IN_RPM]);
    relay(out, OUT_TYPE, in[IN_TYPE]);
    // The position is replaced by 8 only at status 1; at status 0 or 2 the position input passes
    // through, whatever HW_VAD_LVAV says.
    relay(out, OUT_POSITION, status == 1 && in[IN_LVAV] > 0.0f ? 8.0f : in[IN_POSITION]);
}

// Alarm lines that are not finite are not read: no event, the last value kept.
void alarmPart(SEControlComponent* c, QUDState* s, const float* in, float* out) {
    const float move = in[IN_MOVE];
    if (std::isfinite(move) && move != s->lastMove) {
        // Only a step from zero or below to above zero counts: 0 to 1 does, 1 to 2 and 2 to 0 do
        // not.
        if (move > 0.0f && !(s->lastMove > 0.0f)) {
            if (!s->moveSet || farApart(s->nowUs, s->moveUs, kMoveAlarmUs)) {
                CSLOG(com_kelmo::CSLOG_INFO, kSEQUDActiveControlSource) << "QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmMove]";
                sendAlarm(c, 1, -1);
            }
            s->moveSet = true;
            // The time moves on with each such step, also when no event was sent. Steps at 0, 20,
            // 40 and 75 s send events at 0 and 75 s, because the last one is 35 s after the step
            // before it.
            s->moveUs = s->nowUs;
        }
        s->lastMove = move;
    }
    const float suction = in[IN_SUCTION];
    // The output slot holds the last suction value, so the line is relayed and its changes are
    // detected with one value. Both the start and the end of suction send an event.
    if (std::isfinite(suction) && suction != out[OUT_SUCTION]) {
        const int32_t flag = wholePart(suction) == 1 ? 1 : 0;
        CSLOG(com_kelmo::CSLOG_INFO, kSEQUDActiveControlSource) << "QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmSuction] ["
                                              << flag << "]";
        sendAlarm(c, 2, flag);
        out[OUT_SUCTION] = suction;
    }
    const float position = in[IN_POSITION_ALARM];
    // Each change sends an event, with the flag telling whether the whole part is above 0, so the
    // end of the alarm is reported as well.
    if (std::isfinite(position) && position != s->lastPosition) {
        const int32_t flag = wholePart(position) > 0 ? 1 : 0;
        CSLOG(com_kelmo::CSLOG_INFO, kSEQUDActiveControlSource) << "QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmPosition] ["
                                              << flag << "]";
        sendAlarm(c, 3, flag);
        s->lastPosition = position;
    }
    const float offset = in[IN_OFFSET];
    if (std::isfinite(offset) && offset != s->lastOffset) {
        // Fractions below 1 send nothing, while a change from 1 to 2 sends another event. The
        // value is remembered in either case.
        if (wholePart(offset) > 0) {
            CSLOG(com_kelmo::CSLOG_INFO, kSEQUDActiveControlSource) << "QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmOffset]";
            sendAlarm(c, 4, -1);
        }
        s->lastOffset = offset;
    }
    const float failed = in[IN_SUCTION_FAILED];
    if (std::isfinite(failed) && failed != s->lastSuctionFailed) {
        // Here the raw value is tested and not its whole part, so 0.5 is enough.
        if (failed > 0.0f) {
            CSLOG(com_kelmo::CSLOG_INFO, kSEQUDActiveControlSource)
                << "QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmSuctionFailed]";
            sendAlarm(c, 5, -1);
        }
        s->lastSuctionFailed = failed;
    }
}

// The inputs are read after the sleep, and begin has already read them once, so each cycle works
// on a fresh reading. If begin fails, the thread ends without the end step.
void qudThread(SEControlComponent* c) {
    if (beginSEQUDControl(c) != 0) return;
    while (c->threadFlag.load() == 1) {
        cycleSEQUDControl(c);
        std::this_thread::sleep_for(std::chrono::microseconds(kCycleUs));
        processSEControlComponentInputs(&c->io);
    }
    endSEQUDControl(c);
}

// The steps use the private state, so the thread must have left its loop before this runs. The
// outputs are cleared while the component's IO still exists; without a patient there is nothing to
// clear. The component itself is not deleted here.
int releaseQUD(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEQUDActiveControlSource);
        return -1;
    }
    delete stateOf(c);
    c->privateData = nullptr;
    if (c->io.sep != nullptr) clearSEControlComponentOutputs(&c->io);
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

}  // namespace

SEControlComponent* createQUDActiveControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* s = new (std::nothrow) QUDState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    initSEControlComponent(c);
    c->privateData = s;
    c->setup = setupQUDActiveControl;
    c->release = releaseQUD;
    c->threadProcedure = qudThread;
    return c;
}

int setupQUDActiveControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEQUDActiveControlSource);
        return -1;
    }
    if (beginSEControlComponentSetup(c, engine, SE_KIND_QUD_ACTIVE, 25, 27, nullptr) != 0) return -1;
    for (const char* alias : kInputs) {
        if (addSEControlComponentInputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSEQUDActiveControlSource) << "Error adding an input for " << kName << ": " << alias;
            return -1;
        }
    }
    for (const char* alias : kOutputs) {
        if (addSEControlComponentOutputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSEQUDActiveControlSource) << "Error adding an output for " << kName << ": " << alias;
            return -1;
        }
    }
    return 0;
}

int setSEQUDControlClock(SEControlComponent* c, int64_t (*wallClockUs)()) {
    QUDState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kSEQUDActiveControlSource);
        return -1;
    }
    // beginSEQUDControl keeps this choice although it resets the rest of the state.
    s->wallClockUs = wallClockUs != nullptr ? wallClockUs : platform::wallClockUs;
    return 0;
}

int beginSEQUDControl(SEControlComponent* c) {
    if (!ready(c)) {
        CS_ARGCHECK_TRACE(kSEQUDActiveControlSource);
        return -1;
    }
    QUDState* s = stateOf(c);
    // The reset below would put the platform's clock back, so the chosen clock is carried over it.
    int64_t (*clock)() = s->wallClockUs;
    *s = QUDState{};
    s->wallClockUs = clock;
    detachSEControlComponentIOProcessing(&c->io);
    clearSEControlComponentOutputs(&c->io);
    s->nowUs = s->wallClockUs();
    processSEControlComponentInputs(&c->io);
    const float* in = c->io.inputs.values.data();
    s->lastPatientTime = in[IN_PATIENT_TIME];
    // The clock and counter values already present become the starting point. Without this, the
    // first cycle could publish a beat with no samples, minimum 999.9, and take an old keep-alive
    // value for a living station. The alarm values stay at 0, so an alarm line that is already
    // raised sends its event in the first cycle.
    s->lastBeatClock = in[IN_BEATCLK];
    s->lastKeepAlive = in[IN_KEEPALIVE];
    resetBeat(s);
    // Left at 0, the wait would look long over and the first difference would pass at once.
    s->lowBloodUs = s->nowUs;
    return 0;
}

int cycleSEQUDControl(SEControlComponent* c) {
    if (!ready(c)) {
        CS_ARGCHECK_TRACE(kSEQUDActiveControlSource);
        return -1;
    }
    QUDState* s = stateOf(c);
    const float* in = c->io.inputs.values.data();
    float* out = c->io.outputs.values.data();
    // The relay runs while the patient runs (its state and speed), not only in cycles that saw a
    // tick of the patient's clock.
    if (!isSEControlPatientPaused(c)) relayPart(s, in, out);
    // Alarms are handled while the patient is paused too, and after the relay because they use the
    // time it took.
    alarmPart(c, s, in, out);
    if (std::isfinite(in[IN_PATIENT_TIME])) s->lastPatientTime = in[IN_PATIENT_TIME];
    return writeSEControlComponentOutputs(&c->io);
}

int endSEQUDControl(SEControlComponent* c) {
    if (!ready(c)) {
        CS_ARGCHECK_TRACE(kSEQUDActiveControlSource);
        return -1;
    }
    // Without this the last status written would stand after the thread has gone.
    c->io.outputs.values[OUT_STATUS] = 0.0f;
    return writeSEControlComponentOutputs(&c->io);
}
