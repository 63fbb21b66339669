// NeedleChestTubeControl (7): needle decompression and chest tubes against the patient's
// pneumothorax. A side's needle site is enabled on the mannequin only while that side has
// pleural air; the needle sensor drives the needle state (0 and 1 follow the sensor, 2 and 3 are
// the control's own: site closed, and needle unlocked); every 120 ms the thread drains the
// pleural volumes through an inserted needle and a chest tube.
//
// Locks: the input-changed callback runs on the component-array thread under the array's lock
// and takes the component's mutex; the drain takes the array's lock (the input set is the array
// thread's) and then the component's mutex, in the same order, so the needle states and the
// VIPL outputs are never read half-written.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASETraumaControls.h"
#include "ORVASimulationEngine.h"
#include "Platform.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

const char* const kSENeedleChestTubeControlSource = "ORVASEControlComponent";

constexpr int32_t kInputs = 10;
constexpr int32_t kOutputs = 8;
const char* const kIn[kInputs] = {"VIPLL",     "VIPLR", "NEEDLEENL",     "HW_NEEDLESTATEL", "NEEDLEENR",
                                  "HW_NEEDLESTATER", "CTFLL", "HW_CHESTTUBEL", "CTFLR",           "HW_CHESTTUBER"};
const char* const kOut[kOutputs] = {"VIPLL",       "VIPLR",        "NEEDLESTATEL", "HW_NEEDLEENL",
                                    "NEEDLESTATER", "HW_NEEDLEENR", "CHESTTUBEL",   "CHESTTUBER"};

// Items of side s (0 left, 1 right).
int32_t inVolume(int32_t s) { return s; }
int32_t inNeedleEnabled(int32_t s) { return 2 + 2 * s; }
int32_t inNeedleSensor(int32_t s) { return 3 + 2 * s; }
int32_t inTubeFlow(int32_t s) { return 6 + 2 * s; }
int32_t inTubeSensor(int32_t s) { return 7 + 2 * s; }
int32_t outVolume(int32_t s) { return s; }
int32_t outNeedleState(int32_t s) { return 2 + 2 * s; }  // HW_NEEDLEEN follows it
int32_t outTube(int32_t s) { return 6 + s; }

constexpr float kStateClosed = 2.0f;    // the site is closed (no air, or not enabled)
constexpr float kStateUnlocked = 3.0f;  // the sensor reported 2 while the site was closed
constexpr float kSensorUnlock = 2.0f;
// A chest tube drains its flow (ml/min) over one tick: flow x 120000 us / 60000000 us.
constexpr float kTickUs = 120000.0f;
constexpr float kMinuteUs = 60000000.0f;

void printUnlocked() {
    std::fputs("RIZEREVE needle state unlocked\n", stdout);
    std::fflush(stdout);
}

bool complete(const SEControlComponentIO* io) { return hasSETraumaIO(io, kInputs, kOutputs); }

int updateNeedleSide(SEControlComponentIO* io, int32_t side) {
    if (side != 0 && side != 1) {
        CS_ARGCHECK_TRACE(kSENeedleChestTubeControlSource);
        return -1;
    }
    const float* in = io->inputs.values.data();
    float* out = io->outputs.values.data();
    const float volume = in[inVolume(side)];
    const float enabled = in[inNeedleEnabled(side)];
    const float sensor = in[inNeedleSensor(side)];
    float& state = out[outNeedleState(side)];
    float& siteEnabled = out[outNeedleState(side) + 1];
    if (volume <= 0.0f) {
        siteEnabled = 0.0f;
        state = kStateClosed;
    } else {
        siteEnabled = enabled;
        if (enabled == 0.0f) {
            state = kStateClosed;
            if (sensor == kSensorUnlock) {
                state = kStateUnlocked;
                printUnlocked();
            }
        } else if (state == kStateClosed) {
            if (sensor == kSensorUnlock) {
                state = kStateUnlocked;
                printUnlocked();
            }
        } else if (sensor != kSensorUnlock && std::isfinite(sensor)) {
            // The state reaches the patient: a sensor value that is not a number leaves it.
            state = sensor;
        }
    }
    return writeSEControlComponentOutputRange(io, 2, outNeedleState(side));
}

int updateChestTubeSide(SEControlComponentIO* io, int32_t side) {
    if (side != 0 && side != 1) {
        CS_ARGCHECK_TRACE(kSENeedleChestTubeControlSource);
        return -1;
    }
    const float sensor = io->inputs.values[static_cast<size_t>(inTubeSensor(side))];
    if (std::isfinite(sensor)) io->outputs.values[static_cast<size_t>(outTube(side))] = sensor;
    return writeSEControlComponentOutputRange(io, 1, outTube(side));
}

// The volume a chest tube drains in one tick; a flow that is not a finite positive number
// drains nothing.
float tubeDrain(float flow) {
    if (!std::isfinite(flow) || flow <= 0.0f) return 0.0f;
    return flow * kTickUs / kMinuteUs;
}

}  // namespace

SEControlComponent* createNeedleChestTubeControl() {
    return createSETraumaComponent(setupNeedleChestTubeControl, releaseNeedleChestTubeControl, needleChestTubeThread);
}

int setupNeedleChestTubeControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSETraumaSetup(c, engine, SE_KIND_NEEDLE_CHEST_TUBE, kInputs, kOutputs, needleChestTubeInputChanged) !=
        0) {
        return -1;
    }
    for (const char* alias : kIn) addSETraumaItem(c, alias, 0);
    for (const char* alias : kOut) addSETraumaItem(c, alias, 1);
    return 0;
}

int releaseNeedleChestTubeControl(SEControlComponent* c) { return releaseSETraumaComponent(c); }

int needleChestTubeInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float) {
    if (io == nullptr || io->owner == nullptr || !complete(io)) {
        CS_ARGCHECK_TRACE(kSENeedleChestTubeControlSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(io->owner->mutex);
    switch (index) {
        case 0:
        case 1: return updateNeedleSide(io, index) | updateChestTubeSide(io, index);
        case 2:
        case 3: return updateNeedleSide(io, 0);
        case 4:
        case 5: return updateNeedleSide(io, 1);
        case 7: return updateChestTubeSide(io, 0);
        case 9: return updateChestTubeSide(io, 1);
        default: return 0;  // 6 and 8: the flows are read by the drain
    }
}

int stepNeedleChestTubeDrain(SEControlComponent* c) {
    if (c == nullptr || c->engine == nullptr) {
        CS_ARGCHECK_TRACE(kSENeedleChestTubeControlSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> arrayGuard(c->engine->componentArray.lock);
    std::lock_guard<std::mutex> guard(c->mutex);
    SEControlComponentIO* io = &c->io;
    if (!complete(io)) {
        CS_ARGCHECK_TRACE(kSENeedleChestTubeControlSource);
        return -1;
    }
    const float* in = io->inputs.values.data();
    float* out = io->outputs.values.data();
    int result = 0;
    for (int32_t side = 0; side < 2; ++side) {
        float drain = 0.0f;
        if (in[inNeedleEnabled(side)] == 1.0f && out[outNeedleState(side)] == 1.0f) drain = NEEDLE_DRAIN_PER_TICK;
        if (out[outTube(side)] == 1.0f) drain += tubeDrain(in[inTubeFlow(side)]);
        const float volume = in[inVolume(side)];
        // A volume that is not a number is the patient's to mend: nothing is written back.
        if (!std::isfinite(volume)) continue;
        if (drain == 0.0f) {
            out[outVolume(side)] = volume;
            continue;
        }
        const float left = volume - drain;
        result |= setSEControlComponentOutput(io, outVolume(side), SEP_NO_PATIENT, left < 0.0f ? 0.0f : left);
    }
    return result;
}

void needleChestTubeThread(SEControlComponent* c) {
    while (c->threadFlag.load() == 1) {
        stepNeedleChestTubeDrain(c);
        platform::sleepUs(NEEDLE_DRAIN_PERIOD_US);
    }
}
