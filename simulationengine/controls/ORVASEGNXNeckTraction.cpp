// GNXNeckTraction (515): the traction an operator applies to the fetal head and neck, sampled at
// most once per tenth of a second of patient time. A force held unchanged for 600 samples (a
// minute of patient time) is cut off: the sensor item is zeroed and 255 published, which protects
// the mechanism. The component-array thread keeps the two inputs current; this thread is the only
// writer of the three outputs.
#include "ORVASEGNXDelivery.h"

#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASimulationEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Turns a raw force reading into a capped force, a sample clock and an average over five samples.
// createGNXNeckTraction fills in the function pointers, setupGNXNeckTraction registers the
// component and its items with the engine, and runGNXNeckTraction then polls, calling
// stepGNXNeckTraction with a sampler that lives on its own stack. After a cut-off the sampler is
// idle, and polling slows from 50 milliseconds to a second until the force changes.
const char* const kSEGNXNeckTractionSource = "GNXNeckTraction";
constexpr int32_t kActiveUs = 50000;
constexpr int32_t kIdleUs = 1000000;
constexpr int32_t kSliceUs = 50000;  // an idle second is slept in slices so a stop is seen promptly
constexpr int32_t kCutOffSamples = 600;
// Used only in the log text. It has to match kCutOffSamples: 600 samples at a tenth of a second
// make 60 seconds.
constexpr int32_t kCutOffSeconds = 60;

enum : int32_t { NT_FORCE, NT_CLOCK, NT_AVERAGE };

// The item the mannequin reports the force in; the cut-off zeroes it.
const char* sensorItemName() {
    const SEDataItem* row = findSEDataItemByAlias("HW_NECK_TRACTION");
    return row != nullptr && row->binding != nullptr ? row->binding->name : "HW_NECK_TRACTION";
}

void publish(SEControlComponent* c, GNXNeckTractionSampler* s, int32_t force, int32_t clock) {
    float* out = c->io.outputs.values.data();
    // The cap at 254 keeps 255 free as the mark of a cut-off.
    out[NT_FORCE] = static_cast<float>(std::min(force, 254));
    out[NT_CLOCK] = static_cast<float>(clock);
    writeSEControlComponentOutputs(&c->io);
    // Usage is reported only when the highest force of this run rises, not with every sample.
    if (out[NT_FORCE] > s->maximum) {
        s->maximum = out[NT_FORCE];
        if (s->writeUsageMax != nullptr) s->writeUsageMax("BIRTHING", "MAX_NECKTRACTION", s->maximum, 0);
    }
}

}  // namespace

void initGNXNeckTractionSampler(GNXNeckTractionSampler* s) {
    if (s == nullptr) return;
    *s = GNXNeckTractionSampler{};
    s->writeUsageMax = getGNXDeliveryDefaultHooks().writeUsageMax;
}

// Takes one sample if patient time has moved to a new tenth of a second. It returns -1 for an
// incomplete component and 0 otherwise, also when there was nothing to do.
int stepGNXNeckTraction(SEControlComponent* c, GNXNeckTractionSampler* s) {
    if (c == nullptr || s == nullptr || c->io.sep == nullptr || c->io.inputs.values.size() < 2 ||
        c->io.outputs.values.size() < 3) {
        CS_ARGCHECK_TRACE(kSEGNXNeckTractionSource);
        return -1;
    }
    float patientTime = 0.0f, raw = 0.0f;
    {
        // The array thread writes the input values under its lock.
        std::unique_lock<std::recursive_mutex> guard;
        // The guard ends with this block, so the lock is not held while outputs are written. A
        // component without an engine reads unlocked.
        if (c->engine != nullptr) guard = std::unique_lock<std::recursive_mutex>(c->engine->componentArray.lock);
        patientTime = c->io.inputs.values[0];
        raw = c->io.inputs.values[1];
    }
    if (!std::isfinite(patientTime)) return 0;
    // A patient time of 12345 gives clock 123. Any different clock counts as new, so a time that
    // jumps back is sampled too.
    const int32_t clock = saturatingTruncate(patientTime / 100.0f);
    if (clock == s->lastClock) return 0;
    s->lastClock = clock;

    const int32_t force = std::max(0, saturatingRound(raw));
    float* out = c->io.outputs.values.data();
    s->sum += static_cast<float>(force);
    s->count += 1.0f;
    if (s->count >= 5.0f) {
        const float average = s->sum / s->count;
        // Readings of 100, 110, 120, 110 and 110 average 110. The sums then restart, so each
        // average covers its own five samples.
        out[NT_AVERAGE] = average < 1.0f ? 0.0f : average;
        s->sum = s->count = 0.0f;
    }

    if (force == s->lastForce) {
        if (s->idle) return 0;
        // The first sample of a force sets the count to 0, so the cut-off comes at the 600th
        // repeat. A steady 0 counts as well.
        if (++s->unchanged >= kCutOffSamples) {
            writeSEPatientItemByName(c, sensorItemName(), 0.0f);
            out[NT_CLOCK] = static_cast<float>(clock);
            out[NT_FORCE] = 255.0f;
            out[NT_AVERAGE] = 0.0f;
            s->sum = s->count = 0.0f;
            // The sensor item was just zeroed, so a following reading of 0 counts as unchanged and
            // the idle state lasts. Any other reading counts as a change and ends it.
            s->lastForce = 0;
            CSLOG(com_kelmo::CSLOG_WARNING, kSEGNXNeckTractionSource) << "Neck Traction force set to zero due to prolonged force ("
                                                     << force << " N) applied for " << kCutOffSeconds << " sec";
            writeSEControlComponentOutputs(&c->io);
            s->idle = true;
            return 0;
        }
        publish(c, s, force, clock);
        return 0;
    }
    s->lastForce = force;
    s->unchanged = 0;
    if (s->idle) {
        // The first change after start or a cut-off is published as 0.
        s->idle = false;
        // lastForce already holds the real value, so if the force persists the next sample
        // publishes it.
        publish(c, s, 0, clock);
    } else {
        publish(c, s, force, clock);
    }
    return 0;
}

void runGNXNeckTraction(SEControlComponent* c) {
    if (c == nullptr || c->io.inputs.values.size() < 2 || c->io.outputs.values.size() < 3) return;
    GNXNeckTractionSampler sampler;
    initGNXNeckTractionSampler(&sampler);
    while (c->threadFlag.load() == 1) {
        // Chosen anew for each round, so the slower polling starts right after a cut-off and ends
        // with the first change.
        const int32_t period = sampler.idle ? kIdleUs : kActiveUs;
        for (int32_t slept = 0; slept < period && c->threadFlag.load() == 1; slept += kSliceUs)
            std::this_thread::sleep_for(std::chrono::microseconds(kSliceUs));
        stepGNXNeckTraction(c, &sampler);
    }
}

// Returns a component ready for setup, or null if allocation or initialisation fails; nothing is
// left allocated then. The caller owns the result.
SEControlComponent* createGNXNeckTraction() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    if (initSEControlComponent(c) != 0) {
        delete c;
        return nullptr;
    }
    c->setup = setupGNXNeckTraction;
    c->release = releaseGNXNeckTraction;
    c->threadProcedure = runGNXNeckTraction;
    return c;
}

int setupGNXNeckTraction(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEGNXNeckTractionSource);
        return -1;
    }
    std::strncpy(c->displayName, SE_KIND_NECK_TRACTION.name, sizeof c->displayName - 1);
    c->kind.code = SE_KIND_NECK_TRACTION.code;
    std::strncpy(c->kind.name, SE_KIND_NECK_TRACTION.name, sizeof c->kind.name - 1);
    c->engine = engine;
    const SEControlComponentDescriptor d{c->displayName, 2, 3, nullptr, nullptr, getORVASimulationEnginePatient(engine),
                                         c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        // The IO was already initialised, so a refused registration has to release it again.
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    c->id = id;
    c->io.id = id;
    // The order of these calls matters: the step reads time as input 0 and force as input 1, and
    // the outputs follow the NT_ enumeration.
    addSEControlComponentInputByAlias(c, "PATIENT_TIME");
    addSEControlComponentInputByAlias(c, "HW_NECK_TRACTION");
    addSEControlComponentOutputByAlias(c, "NECKT_FORCE");
    addSEControlComponentOutputByAlias(c, "NECKT_CLOCK");
    addSEControlComponentOutputByAlias(c, "NECKT_AVERAGE");
    // Clears a force left in the sensor item before sampling begins.
    writeSEPatientItemByName(c, sensorItemName(), 0.0f);
    return 0;
}

// Releases the IO and clears the function pointers but does not delete the component. The thread
// must have left its loop first, since it works on the same IO.
int releaseGNXNeckTraction(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEGNXNeckTractionSource);
        return -1;
    }
    c->privateData = nullptr;
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}
