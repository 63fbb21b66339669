// CounterActiveControl (1281): how long bleeding, airway complications, chest tubes and
// convulsions are present on the running patient and how often interventions are applied,
// written to the usage log every 2 s while patient time advances. Its thread reads its inputs
// itself; the array thread does not process it.
#include "CSLog.h"
#include "DbLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASimulationEngine.h"
#include "Platform.h"

#include <cstring>
#include <new>
#include <thread>

namespace {

const char* const kSECounterControlSource = "ORVASEControlComponent";
constexpr int32_t kCycleUs = 2000000;
// One cycle is 20 slices, so the thread sees a cleared flag after about 0.1 s of sleep instead of
// up to 2 s.
constexpr int32_t kSliceUs = 100000;  // the sleep is cut into slices so a stop is seen promptly

// The order is fixed: setup adds the inputs in this sequence, and holds and the step functions
// read them by position, for example in[6] for CHESTTUBEL.
const char* const kInputs[13] = {"PATIENT_TIME", "HEMEN_CH1",   "HEMEN_CH2",  "UBLM",    "NEEDLESTATEL",
                                 "NEEDLESTATER", "CHESTTUBEL",  "CHESTTUBER", "LARYN",   "PHAROCC",
                                 "TONGUE",       "CONVULSIONS", "MSEIZURES"};

struct Condition {
    const char* category;
    const char* item;
    const char* countItem;  // null: no count row
    int flag;               // index into SECounterState::present, -1 none
};
// The row number is also the case number in holds, so rows and cases must be moved together. A row
// with a count item needs a flag of 0 to 5, since stepSECounter uses it as an index without
// checking.
const Condition kConditions[9] = {
    {"BLEEDING", "CH1", nullptr, -1},
    {"BLEEDING", "CH2", nullptr, -1},
    {"BLEEDING", "UBLM", nullptr, -1},
    {"INTERVENTION", "CHESTTUBEL", "CHESTTUBEL_COUNT", 0},
    {"INTERVENTION", "CHESTTUBER", "CHESTTUBER_COUNT", 1},
    {"MANNEQUIN", "LARYN", "LARYN_COUNT", 2},
    {"MANNEQUIN", "PHAROCC", "PHAROCC_COUNT", 3},
    {"MANNEQUIN", "TONGUE", "TONGUE_COUNT", 4},
    {"MANNEQUIN", "CONVULSIONS", "CONVULSIONS_COUNT", 5},
};

// The last case joins two inputs, so convulsions and MSEIZURES together count as one condition. A
// NaN input reads as absent.
bool holds(int condition, const float* in) {
    switch (condition) {
        case 0: return in[1] > 0.0f;
        case 1: return in[2] > 0.0f;
        case 2: return in[3] > 0.0f;
        case 3: return in[6] > 0.0f;
        case 4: return in[7] > 0.0f;
        case 5: return in[8] > 0.0f;
        case 6: return in[9] > 0.0f;
        case 7: return in[10] > 0.0f;
        default: return in[11] > 0.0f || in[12] > 0.0f;
    }
}

int64_t wallMs() { return platform::wallClockUs() / 1000; }

void counterThread(SEControlComponent* c) {
    SEControlComponentIO* io = &c->io;
    detachSEControlComponentIOProcessing(io);
    // Positions up to 12 are read without further checks, so a shorter input set ends the thread
    // here.
    if (io->inputs.values.size() < 13) return;
    // The inputs must be fresh before the starting state is taken from them; otherwise something
    // already present could be counted as newly applied.
    processSEControlComponentInputs(io);
    SECounterState state;
    beginSECounter(&state, io->inputs.values.data(), wallMs());
    while (c->threadFlag.load() == 1) {
        for (const SEUsageRow& row : stepSECounter(&state, io->inputs.values.data(), wallMs())) {
            db_writeUsageLog(row.category.c_str(), row.item.c_str(), row.value, 0);
        }
        for (int32_t slept = 0; slept < kCycleUs && c->threadFlag.load() == 1; slept += kSliceUs) {
            std::this_thread::sleep_for(std::chrono::microseconds(kSliceUs));
        }
        processSEControlComponentInputs(io);
    }
}

int releaseCounter(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSECounterControlSource);
        return -1;
    }
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

}  // namespace

void beginSECounter(SECounterState* state, const float* in, int64_t now) {
    state->lastPatientTime = in[0];
    for (int k = 0; k < 9; ++k) {
        if (kConditions[k].flag >= 0) state->present[kConditions[k].flag] = holds(k, in);
    }
    state->lastWallMs = now;
}

// Patient time only decides whether rows are written; the durations are wall-clock minutes. If
// patient time goes from 10000 to 12000 ms over 2000 ms of wall time and a left chest tube has
// just appeared, the rows are CHESTTUBEL with 0.033 and CHESTTUBEL_COUNT with 1. If it is still
// there in the next cycle, only the duration is written.
std::vector<SEUsageRow> stepSECounter(SECounterState* state, const float* in, int64_t now) {
    std::vector<SEUsageRow> rows;
    const float step = (in[0] - state->lastPatientTime) / 1000.0f;
    // Patient time that stands still or jumps back gives no rows. The presence flags stay as they
    // were too, so an intervention applied during a pause and still present is counted in the
    // first cycle that advances.
    if (step > 0.0f) {
        const float minutes = static_cast<float>(now - state->lastWallMs) / 60000.0f;
        for (int k = 0; k < 9; ++k) {
            const Condition& c = kConditions[k];
            const bool on = holds(k, in);
            if (on) {
                rows.push_back({c.category, c.item, minutes});
                if (c.countItem != nullptr && !state->present[c.flag]) rows.push_back({c.category, c.countItem, 1.0f});
            }
        }
        for (int k = 0; k < 9; ++k) {
            if (kConditions[k].flag >= 0) state->present[kConditions[k].flag] = holds(k, in);
        }
    }
    // A paused slice is discarded, not counted later.
    state->lastWallMs = now;
    // Moved on even without rows, so after a jump back the next cycle compares with the new, lower
    // time.
    state->lastPatientTime = in[0];
    return rows;
}

SEControlComponent* createCounterActiveControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    c->setup = setupCounterActiveControl;
    c->release = releaseCounter;
    c->threadProcedure = counterThread;
    return c;
}

int setupCounterActiveControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSECounterControlSource);
        return -1;
    }
    std::strncpy(c->displayName, SE_KIND_COUNTER.name, sizeof c->displayName - 1);
    c->kind.code = SE_KIND_COUNTER.code;
    std::strncpy(c->kind.name, SE_KIND_COUNTER.name, sizeof c->kind.name - 1);
    c->engine = engine;
    // There are no outputs and no change callback, because the thread polls the inputs itself. The
    // 13 must match the length of kInputs and the size check in counterThread.
    const SEControlComponentDescriptor d{c->displayName, 13, 0, nullptr, nullptr, getORVASimulationEnginePatient(engine),
                                         c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    c->id = id;
    c->io.id = id;
    for (const char* alias : kInputs) {
        // By now the id is set, so simpleAdder does not free the component when an alias is
        // refused; it keeps its place in the engine's array.
        if (addSEControlComponentInputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSECounterControlSource) << "Error adding an input for CounterActiveControl: " << alias;
            return -1;
        }
    }
    return 0;
}
