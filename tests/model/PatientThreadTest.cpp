#include "LogCapture.h"
#include "ModelScheduler.h"
#include "PhysiologyTestSupport.h"

#include <chrono>
#include <cmath>
#include <thread>

using namespace com_kelmo::model;
using namespace testmodels;

namespace {

void wireTwoModels(ModelEngine* engine, int32_t) {
    engine->registerModel(MODEL_CRRHY, 1, ModelExecutionSpec{1, 1});
    engine->registerModel(MODEL_MOB, 2, ModelExecutionSpec{1, 1});
    engine->connectModelData(2, "IN_0", 1, "HR", 0);
    engine->registerExecutionGroup(new FixedExecutionGroup(1, 12));
    engine->registerExecutionGroup(new FixedExecutionGroup(2, 120));
}

// Phase A runs of the CRRHY test model so far: its first output (RHYTHM) holds the count.
float ticksSoFar(PatientPhysiology* p) {
    float v = 0;
    readPatientValue(p, codeOf(idx::RHYTHM), &v);
    return v;
}

struct ClockRun {
    bool keptUp = false;       // seen at `floor` of the speed set, over at least the stretch asked for
    bool stayedUnder = true;   // never ahead of the speed set
    double simulated = 0.0;    // patient seconds since `from` at the last look
    double wall = 0.0;         // wall seconds since `since` at the last look
};

// Follows the patient's clock from `sim0`, its value at wall time `since` or later, with a
// generous deadline, until it is seen at `floor` of `speed` times the wall time since then (after
// at least `minWall` seconds), and checks on every look that it has run no further than `speed`
// times the wall time plus `owed` (patient seconds its scheduler still owed at `since`: it makes
// lost time up, never runs ahead of its grid) and 36 ms of wall time (the interval the clock interpolates,
// and the looks). A loaded machine delays ticks, and the catch-up brings the clock back to the
// grid (a lag beyond a second is let slip, with a WARNING), so only a clock that stays below the
// floor for the whole deadline fails from below; the whole stretch is judged, never a window.
ClockRun followClock(PatientPhysiology* p, std::chrono::steady_clock::time_point since, double sim0,
                     double speed, double owed, double floor, double minWall) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(90);
    ClockRun run;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run.simulated = getPatientSimulationTime(p) - sim0;
        run.wall = std::chrono::duration<double>(clock::now() - since).count();  // after the read
        if (run.simulated > speed * (run.wall + 0.036) + owed) {
            run.stayedUnder = false;
            return run;
        }
        run.keptUp = run.wall >= minWall && run.simulated >= floor * speed * run.wall;
        if (run.keptUp || clock::now() >= deadline) return run;
    }
}

// Waits (generous deadline) after a pause until the tick under way when it came has ended: the
// patient's clock, which the scheduler moves on by 12 ms a tick, and the ticks the model ran agree
// (a tick's clock step comes before its model pass). True once they do.
bool pausedTickEnded(PatientPhysiology* p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const float ticks = ticksSoFar(p);
        const float clock = getPatientSimulationTime(p);
        if (std::fabs(clock - 0.012f * ticks) <= 0.012f * 2 && ticksSoFar(p) == ticks) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits (generous deadline) until `p` has run more phase A ticks than `than`.
bool ticksPass(PatientPhysiology* p, float than) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ticksSoFar(p) <= than) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits (generous deadline) until `witness`, a second patient left running, has run `ticks` more
// phase A ticks: a stretch in which a patient that was still ticking would have ticked too, on a
// machine of any speed or load (the same threads and timers run both). True once it has.
bool witnessRan(PatientPhysiology* witness, float ticks) {
    const float from = ticksSoFar(witness);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ticksSoFar(witness) < from + ticks) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(PatientThreads, RunsTicksAtSpeedOneAndTwoAndStopsPromptly) {
    initLibraryOnce();
    ModelCatalog catalog = shapedCatalog();
    catalog.wireModels = wireTwoModels;
    setModelCatalog(&catalog);
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    PatientStartRecord start{12, 0};
    ASSERT_EQ(createModelEngine(p, &start), 0);
    EXPECT_EQ(p->id, 12);
    ASSERT_EQ(p->engine->getModels().size(), 2u);

    // The yardstick for "no tick came": a second patient, running at speed 2 like the first
    // once it is paused or stopped.
    PatientPhysiology* witness = createPatientWithDefaults(0);
    ASSERT_NE(witness, nullptr);
    PatientStartRecord witnessStart{13, 0};
    ASSERT_EQ(createModelEngine(witness, &witnessStart), 0);

    LogCapture log;
    // The clock's grid starts with the scheduler thread, after this: nothing is owed before it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(startPatient(p), 0);
    EXPECT_EQ(log.count("Starting Patient physiology..."), 1);
    EXPECT_EQ(startPatient(p), -1);  // already running
    auto* crrhy = static_cast<BlockShapedModel*>(p->engine->findModel(1));

    // Speed 1: the clock keeps to the wall clock within 5 % over at least 5 s, never ahead of it.
    const ClockRun speed1 = followClock(p, started, 0.0, 1.0, 0.0, 0.95, 5.0);
    EXPECT_TRUE(speed1.stayedUnder) << speed1.simulated << " s of patient time in " << speed1.wall << " s";
    if (speed1.stayedUnder) {  // a clock that ran ahead stopped the look early: not judged from below
        EXPECT_TRUE(speed1.keptUp) << speed1.simulated << " s of patient time in " << speed1.wall << " s";
    }

    // Speed 2, set while it runs: what the clock owed then (its lag behind the grid, at most the
    // wall time since the start less its own reading) is made up at the new speed.
    const double beforeChange = getPatientSimulationTime(p);
    const auto changing = std::chrono::steady_clock::now();  // after the read
    ASSERT_EQ(setPatientSpeedFactor(p, 2.0f), 0);
    const double lag = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() -
                       beforeChange;
    EXPECT_EQ(getPatientSpeedFactor(p), 2.0f);
    const ClockRun speed2 = followClock(p, changing, beforeChange, 2.0, 2.0 * std::max(lag, 0.0), 0.95, 5.0);
    EXPECT_TRUE(speed2.stayedUnder) << speed2.simulated << " s of patient time in " << speed2.wall << " s, "
                                    << lag << " s owed at the change";
    if (speed2.stayedUnder) {
        EXPECT_TRUE(speed2.keptUp) << speed2.simulated << " s of patient time in " << speed2.wall << " s";
    }

    // Each tick is 12 ms of patient time, however late it ran.
    // (The tick under way when the pause came ends first, however late a loaded machine runs it.)
    ASSERT_EQ(pausePatient(p), 0);
    ASSERT_TRUE(pausedTickEnded(p));
    EXPECT_GT(getPatientSimulationTime(p), 0.9f);
    EXPECT_NEAR(getPatientSimulationTime(p), 0.012f * ticksSoFar(p), 0.012f * 2);
    // A tick signalled just before the pause may still be on its way to the model thread of a
    // loaded machine: the witness's first stretch lets it land; the second must see no tick.
    ASSERT_EQ(startPatient(witness), 0);
    ASSERT_EQ(setPatientSpeedFactor(witness, 2.0f), 0);
    ASSERT_TRUE(witnessRan(witness, 25.0f)) << "the second patient did not tick";
    const float paused = ticksSoFar(p);
    ASSERT_TRUE(witnessRan(witness, 25.0f)) << "the second patient did not tick";
    EXPECT_EQ(ticksSoFar(p), paused);
    ASSERT_EQ(resumePatient(p), 0);
    EXPECT_TRUE(ticksPass(p, paused));

    // The values move while the threads run: HR reaches MOB through the exchange block.
    EXPECT_GT(loadPatientValue(p->exchange.value[idx::CII]), 200.0f);

    log.clear();
    const auto stopStart = std::chrono::steady_clock::now();
    EXPECT_EQ(stopPatient(p), 0);
    const double stopSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    // Each thread ends within 1.25 timer periods; the bound leaves room for a loaded machine and
    // still fails a stop that sits out a long wait.
    EXPECT_LT(stopSeconds, 10.0);
    // Initialised exactly once: at the start when the inhaled agents can be given, otherwise (no
    // system drugs are loaded here) on the first tick. Read once the model thread has ended.
    EXPECT_EQ(crrhy->initializeCalls, 1);
    const std::vector<std::string> expected = {
        "Stopping the patient physiology...", "Stopping the patient physiology model thread...",
        "Stopping the patient physiology sync thread...", "Stopping the patient physiology scheduler thread...",
        "Patient stopped"};
    size_t at = 0;
    for (const std::string& line : log.lines()) {
        if (at < expected.size() && line.find(expected[at]) != std::string::npos) {
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size());
    EXPECT_EQ(p->modelThread, nullptr);
    const float stopped = ticksSoFar(p);
    ASSERT_TRUE(witnessRan(witness, 25.0f)) << "the second patient did not tick";
    EXPECT_EQ(ticksSoFar(p), stopped);
    EXPECT_EQ(destroyPatient(p), 0);
    EXPECT_EQ(destroyPatient(witness), 0);
    setModelCatalog(nullptr);
}

TEST(PatientThreads, DestroyStopsARunningPatient) {
    initLibraryOnce();
    ModelCatalog catalog = shapedCatalog();
    catalog.wireModels = wireTwoModels;
    setModelCatalog(&catalog);
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(createModelEngine(p, nullptr), 0);
    ASSERT_EQ(startPatient(p), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogCapture log;
    EXPECT_EQ(destroyPatient(p), 0);
    EXPECT_EQ(log.count("Patient stopped"), 1);
    setModelCatalog(nullptr);
}

TEST(ModelSchedulerTimers, ThreeTimersInTheirSlots) {
    ModelScheduler scheduler{};
    ASSERT_EQ(createPatientTimers(&scheduler), 0);
    const char* names[] = {"[12ms Phase0 timer]", "[120ms Phase0 timer]", "[12ms External Data timer]"};
    const int32_t periods[] = {12000, 120000, 12000};
    const int32_t phases[] = {0, 8000, 8000};
    for (int32_t slot = 0; slot < 3; ++slot) {
        SchedulerTimer* t = modelSchedulerTimer(&scheduler, slot);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, names[slot]);
        EXPECT_EQ(t->period, periods[slot]);
        EXPECT_EQ(t->phase, phases[slot]);
        EXPECT_EQ(t->oneShot, 0);
    }
    for (int32_t slot = 3; slot <= 20; ++slot) {
        EXPECT_EQ(modelSchedulerTimer(&scheduler, slot), nullptr) << slot;
    }
    EXPECT_EQ(modelSchedulerTimer(&scheduler, -1), nullptr);
    EXPECT_EQ(scheduler.highPriority, 1);
    EXPECT_EQ(modelSchedulerStart(nullptr, &scheduler), 0);
    EXPECT_EQ(modelSchedulerClock(&scheduler), 0.0f);
    EXPECT_EQ(modelSchedulerDestroy(&scheduler), 0);

    EXPECT_EQ(modelSchedulerClock(nullptr), -1.0f);
    EXPECT_EQ(modelSchedulerSpeedFactor(nullptr), -1.0f);
    EXPECT_EQ(modelSchedulerTimer(nullptr, 0), nullptr);
    for (int (*op)(ModelScheduler*) : {modelSchedulerPause, modelSchedulerResume, modelSchedulerStop,
                                       modelSchedulerDestroy, createPatientTimers}) {
        EXPECT_EQ(op(nullptr), -1);
    }
    EXPECT_EQ(modelSchedulerSetSpeedFactor(nullptr, 1.0f), -1);
    ORVAThreadHandle h = nullptr;
    EXPECT_EQ(modelSchedulerStart(&h, nullptr), -1);
}
