/*
 * Checks how a group of timed value ramps moves from a start to a target, one 12 ms tick at a time
 * or many ticks in one pass. An entry is added with a kind, started with a duration, and then
 * advanced by ticks; the group reports steps through the owner's callback, which records them for
 * comparison. The owner stamps each record with its own tick counter, so that counter has to be
 * raised before the group is ticked. Other tests cover the integer step plans, stopping, saving
 * and restoring, refused input, callbacks that re-enter the group, and use from two threads.
 */
#include "ORVADataControlGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace data_control_group_test {

namespace {

// A ramp entry as an owner lays it out: the control words, then a variable code and a name.
struct TestRamp {
    // The control words must stay the first member: the callback receives a pointer to them and
    // casts it back to the whole entry.
    RampEntry control;
    int32_t code;
    char name[32];
};

// Only the code decides order and identity; the name plays no part. Comparing instead of
// subtracting avoids overflow for codes far apart.
int compareByCode(const void* a, const void* b) {
    int32_t x = static_cast<const TestRamp*>(a)->code;
    int32_t y = static_cast<const TestRamp*>(b)->code;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The same object serves as search key and as the entry to add. The group stores its own copy, so
// a key may go out of scope after the add while the entry lives on.
TestRamp key(int32_t code) {
    TestRamp k{};
    k.code = code;
    std::snprintf(k.name, sizeof k.name, "VAR%d", code);
    return k;
}

struct Delivery {
    int32_t code;
    int32_t tick;  // 0 = during the start
    float value;
    int32_t writeMode, writeWord;
};

// The mutex covers the list of deliveries, which the callback may extend from a ticking thread.
// The tick counter is not covered and is changed only by single-threaded tests.
struct Owner {
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    int32_t tick = 0;
    // Optional action run inside the callback (re-entrancy tests).
    std::function<void(TestRamp*)> onStep;
};

int recordStep(void* owner, RampEntry* entry, float value) {
    auto* o = static_cast<Owner*>(owner);
    auto* ramp = reinterpret_cast<TestRamp*>(entry);
    {
        // The lock ends with this block, before the optional action runs, so the action does not
        // hold the owner's mutex while it calls back into the group.
        std::lock_guard<std::mutex> hold(o->mutex);
        o->deliveries.push_back({ramp->code, o->tick, value, entry->writeMode, entry->writeWord});
    }
    // The action comes last because it may add entries and so move the storage that the ramp
    // pointer refers to; nothing reads the pointer afterwards.
    if (o->onStep) o->onStep(ramp);
    return 0;
}

struct DcgFixture : testing::Test {
    DataControlGroup group{};
    Owner owner;

    void SetUp() override { ASSERT_EQ(init(group, 0), 0); }
    // Runs even when a test has already released the group, so a second release has to be
    // harmless.
    void TearDown() override { dcgRelease(&group); }

    int init(DataControlGroup& g, int32_t capacity) {
        // The tick period is given in microseconds: 12000 is the 12 ms tick behind every expected
        // number here. The entry size covers the whole owner entry, not just the control words.
        DataControlGroupSettings s{capacity, sizeof(TestRamp), 12000, &owner, recordStep, compareByCode};
        return dcgInit(&g, &s);
    }

    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            // Raising the counter first stamps the steps of the first tick with 1, which leaves 0
            // for values delivered while a ramp is being started.
            ++owner.tick;
            dcgTick(&group);
        }
    }

    // The result points into the group's own storage, or is null for an absent code. Look it up
    // again after adding entries, since an insertion can move them.
    const RampEntry* entry(int32_t code) {
        TestRamp k = key(code);
        return dcgFindEntry(&group, &k);
    }

    float current(int32_t code) {
        TestRamp k = key(code);
        // An unlikely preset value shows up in the caller's comparison if the group reports
        // success without writing a value.
        float v = -12345.0f;
        EXPECT_EQ(dcgCurrentValue(&group, &k, &v), 0);
        return v;
    }
};

}  // namespace

// The ramp kinds at a 12 ms tick, as the owner's callback sees them.
TEST_F(DcgFixture, RampSequencesDeliverTheirStepsOnTheRightTicks) {
    struct Case {
        const char* what;
        int32_t kind;
        float start, target;
        int32_t durationMs;
        int32_t ticks;  // ticks to run
        std::vector<std::pair<int32_t, float>> expected;  // (tick, value); tick 0 = at start
    };
    // Durations become whole ticks, at least one: 100 ms / 12 = 8 linear steps of 1.25, and 0 or
    // 11 ms give one step. Unit steps share the ticks: 1200 ms is 100 ticks, / 3 units = 33 per
    // step, so the ramp ends on tick 99. From 10 to 10.4 there is no whole unit, so a single step
    // waits all 100 ticks. A jump waits 1000 / 12 = 83 ticks; a pulse delivers its target at the
    // start and 0 at the end.
    const Case cases[] = {
        {"linear 10 to 20 over 100 ms", RAMP_LINEAR, 10, 20, 100, 12,
         {{1, 11.25f}, {2, 12.5f}, {3, 13.75f}, {4, 15.0f}, {5, 16.25f}, {6, 17.5f}, {7, 18.75f}, {8, 20.0f}}},
        {"linear over 0 ms", RAMP_LINEAR, 10, 20, 0, 5, {{1, 20.0f}}},
        {"linear below one tick", RAMP_LINEAR, 10, 20, 11, 5, {{1, 20.0f}}},
        {"an unlisted kind is linear", 3, 0, -6, 36, 5, {{1, -2.0f}, {2, -4.0f}, {3, -6.0f}}},
        {"unit steps 10 to 13 over 1200 ms", RAMP_UNIT_STEPS, 10, 13, 1200, 120, {{33, 11.0f}, {66, 12.0f}, {99, 13.0f}}},
        {"unit steps downwards", RAMP_UNIT_STEPS, 13, 10, 1200, 120, {{33, 12.0f}, {66, 11.0f}, {99, 10.0f}}},
        {"unit steps below one unit", RAMP_UNIT_STEPS, 10.0f, 10.4f, 1200, 120, {{100, 10.4f}}},
        {"unit steps shorter than one step", RAMP_UNIT_STEPS, 10, 13, 20, 10, {{1, 11.0f}, {2, 12.0f}, {3, 13.0f}}},
        {"jump 5 to 9 over 1000 ms", RAMP_JUMP, 5, 9, 1000, 100, {{83, 9.0f}}},
        {"jump below one tick", RAMP_JUMP, 5, 9, 5, 10, {{1, 9.0f}}},
        {"pulse to 250 over 1000 ms", RAMP_PULSE, 0, 250, 1000, 100, {{0, 250.0f}, {83, 0.0f}}},
        {"pulse over 0 ms", RAMP_PULSE, 0, 250, 0, 5, {{0, 250.0f}, {1, 0.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a group of its own, but the owner is shared, so its records and counter
        // are reset below.
        DataControlGroup g{};
        ASSERT_EQ(init(g, 4), 0);
        owner.deliveries.clear();
        owner.tick = 0;
        TestRamp k = key(7);
        ASSERT_EQ(dcgAddEntry(&g, &k, c.kind), 1);
        // The two words are the write mode and the write word; the group hands them back unchanged
        // with each step.
        RampWrite write{2, 44};
        ASSERT_EQ(dcgStartRamp(&g, &k, c.start, c.target, c.durationMs, &write), 0);
        // The run goes on past the last expected step where the case allows it, for example 12
        // ticks for an 8-tick ramp, so an extra delivery would change the count.
        for (int32_t t = 1; t <= c.ticks; ++t) {
            owner.tick = t;
            EXPECT_EQ(dcgTick(&g), 0);
        }
        // Has to be fatal, because the loop below indexes the deliveries by the expected count.
        ASSERT_EQ(owner.deliveries.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(owner.deliveries[i].tick, c.expected[i].first) << "step " << i;
            EXPECT_FLOAT_EQ(owner.deliveries[i].value, c.expected[i].second) << "step " << i;
            EXPECT_EQ(owner.deliveries[i].writeMode, 2);
            EXPECT_EQ(owner.deliveries[i].writeWord, 44);
            EXPECT_EQ(owner.deliveries[i].code, 7);
        }
        const RampEntry* e = dcgFindEntry(&g, &k);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->duration, RAMP_IDLE) << "idle after its last step";
        EXPECT_EQ(e->kind, c.kind) << "the kind survives the stop";
        dcgRelease(&g);
    }
}

// A pass of the owner that covers many ticks of its timer (a patient at a high speed, or a late
// pass) moves each ramp by all of them: after every pass a ramp holds the value a ramp ticked
// one tick at a time holds at the same tick, it takes its last step in the pass that covers its
// last tick (never later, never past its target) and the owner hears one value per pass. A start
// made after the timer counted ticks the next pass carries does not count them (dcgStartRampAfter).
TEST_F(DcgFixture, APassOfManyTicksMovesARampByAllOfThem) {
    struct Run {
        std::vector<Delivery> deliveries;  // tick: the ramp's own ticks at the end of the pass
        int32_t endTick = -1;              // the ramp's tick of the pass after which it was idle
    };
    // One ramp driven by passes of `passTicks`; the first pass also carries `before` ticks that
    // came before the start.
    auto drive = [this](int32_t kind, float start, float target, int32_t ms, int32_t passTicks, int32_t before) {
        Run run;
        DataControlGroup g{};
        EXPECT_EQ(init(g, 4), 0);
        owner.deliveries.clear();
        owner.tick = 0;
        TestRamp k = key(3);
        EXPECT_EQ(dcgAddEntry(&g, &k, kind), 1);
        const RampWrite write{1, 9};
        EXPECT_EQ(dcgStartRampAfter(&g, &k, start, target, ms, &write, before), 0);
        // The pass limit ends the loop for a ramp that never becomes idle. It lies well above the
        // longest ramp here, 300000 / 12 = 25000 ticks at one tick a pass.
        for (int32_t pass = 0; pass < 100000 && dcgFindEntry(&g, &k)->duration != RAMP_IDLE; ++pass) {
            // Only the ramp's own ticks are counted. With 5 ticks before the start and 7 a pass,
            // the first call advances the group by 12 while this counter goes to 7.
            owner.tick += passTicks;
            const size_t heard = owner.deliveries.size();
            EXPECT_EQ(dcgAdvance(&g, pass == 0 ? before + passTicks : passTicks), 0);
            // A pass may deliver nothing, as when a unit step is not yet due, but several steps
            // covered by one pass must be merged into a single value.
            EXPECT_LE(owner.deliveries.size(), heard + 1) << "one value per pass";
        }
        run.endTick = owner.tick;
        run.deliveries = owner.deliveries;
        dcgRelease(&g);
        return run;
    };
    struct Ramp {
        const char* what;
        int32_t kind;
        float start, target;
        int32_t ms;
    };
    const Ramp ramps[] = {
        {"linear 10 to 20 over 1200 ms", RAMP_LINEAR, 10, 20, 1200},
        {"linear 21 to 60 over 300000 ms", RAMP_LINEAR, 21, 60, 300000},
        {"linear downwards over 1000 ms", RAMP_LINEAR, 2, -1, 1000},
        {"unit steps 0 to 5 over 1200 ms", RAMP_UNIT_STEPS, 0, 5, 1200},
        {"jump 5 to 9 over 1000 ms", RAMP_JUMP, 5, 9, 1000},
        {"pulse to 250 over 600 ms", RAMP_PULSE, 0, 250, 600},
    };
    for (const Ramp& r : ramps) {
        SCOPED_TRACE(r.what);
        const Run reference = drive(r.kind, r.start, r.target, r.ms, 1, 0);
        ASSERT_FALSE(reference.deliveries.empty());
        const Delivery& last = reference.deliveries.back();
        // The ramp turns idle in the same pass that delivers its last step, so the two ticks
        // agree.
        ASSERT_EQ(last.tick, reference.endTick);
        // An exact comparison: the final step must hand over the target itself, not a sum of
        // increments that only comes near it.
        ASSERT_EQ(last.value, r.kind == RAMP_PULSE ? 0.0f : r.target);
        // The value a one-tick ramp holds once `tick` of its ticks have passed.
        std::vector<float> held(static_cast<size_t>(reference.endTick) + 1, NAN);
        for (const Delivery& d : reference.deliveries) held[static_cast<size_t>(d.tick)] = d.value;
        // Carries each value forward to the next step. Ticks before the first step stay NaN, which
        // equals nothing, so a value delivered too early fails the comparison: a jump due on tick
        // 83 has no valid value on tick 82.
        for (size_t t = 1; t < held.size(); ++t)
            if (std::isnan(held[t])) held[t] = held[t - 1];
        // Ticks past the end are held at the last one, since a large pass can overshoot a short
        // ramp by far.
        auto valueAt = [&](int32_t tick) { return held[static_cast<size_t>(std::min(tick, reference.endTick))]; };
        // The sizes include 83, exactly the length of the 1000 ms ramps, and 30000, which covers
        // even the 25000-tick ramp in one pass.
        for (int32_t passTicks : {2, 3, 7, 12, 50, 83, 1000, 30000}) {
            for (int32_t before : {0, 5, 49}) {
                SCOPED_TRACE(testing::Message() << passTicks << " ticks a pass, " << before << " before the start");
                const Run run = drive(r.kind, r.start, r.target, r.ms, passTicks, before);
                ASSERT_FALSE(run.deliveries.empty());
                for (const Delivery& d : run.deliveries) {
                    // Equality is exact here too: moving by many ticks at once must give the same
                    // float as moving one by one.
                    EXPECT_EQ(d.value, valueAt(d.tick)) << "after " << d.tick << " ticks";
                    EXPECT_EQ(d.writeMode, 1);
                    EXPECT_EQ(d.writeWord, 9);
                }
                EXPECT_EQ(run.deliveries.back().value, last.value);
                EXPECT_GE(run.endTick, last.tick) << "ended before its duration";
                // Together with the line above, this pins the end to the first pass that reaches
                // the last tick. With 83 ticks and passes of 12 the ramp ends at 84, and 84 - 12 =
                // 72 is still before the end.
                EXPECT_LT(run.endTick - passTicks, last.tick) << "a pass after its duration did not end it";
            }
        }
    }
    // No count is negative; a pass of none moves nothing.
    TestRamp k = key(1);
    ASSERT_EQ(dcgAddEntry(&group, &k, RAMP_LINEAR), 1);
    const RampWrite write{1, 0};
    EXPECT_EQ(dcgStartRampAfter(&group, &k, 0, 1, 120, &write, -1), -1);
    ASSERT_EQ(dcgStartRamp(&group, &k, 0, 1, 120, &write), 0);
    owner.deliveries.clear();
    EXPECT_EQ(dcgAdvance(&group, -3), -1);
    EXPECT_EQ(dcgAdvance(&group, 0), 0);
    EXPECT_TRUE(owner.deliveries.empty());
    // The largest count must not overflow inside the group. The ramp needs only 10 ticks, so it
    // takes its last step and reports the target once.
    EXPECT_EQ(dcgAdvance(&group, INT32_MAX), 0);
    ASSERT_EQ(owner.deliveries.size(), 1u);
    EXPECT_EQ(owner.deliveries[0].value, 1.0f);
    EXPECT_EQ(entry(1)->duration, RAMP_IDLE);
}

TEST_F(DcgFixture, PlansFollowTheIntegerArithmetic) {
    struct Case {
        int32_t kind;
        float start, target;
        int32_t durationMs;
        int32_t steps, ticksPerStep;
        float increment;
    };
    // Steps, ticks per step and increment follow from integer division, with both counts at least
    // 1. Three units within 20 ms share a single tick, so each gets one and the ramp really takes
    // 36 ms. For 10 to 10.4 the increment stays 1 although the step delivers 10.4, because the
    // last step takes the target. A jump's increment is the whole difference, a pulse's is 0.
    const Case cases[] = {
        {RAMP_LINEAR, 10, 20, 100, 8, 1, 1.25f},
        {RAMP_LINEAR, 10, 20, 0, 1, 1, 10.0f},
        {RAMP_UNIT_STEPS, 10, 13, 1200, 3, 33, 1.0f},
        {RAMP_UNIT_STEPS, 13, 10, 1200, 3, 33, -1.0f},
        {RAMP_UNIT_STEPS, 10, 10.4f, 1200, 1, 100, 1.0f},
        {RAMP_UNIT_STEPS, 10, 13, 20, 3, 1, 1.0f},
        {RAMP_JUMP, 5, 9, 1000, 1, 83, 4.0f},
        {RAMP_JUMP, 5, 9, 5, 1, 1, 4.0f},
        {RAMP_PULSE, 0, 250, 1000, 1, 83, 0.0f},
    };
    int32_t code = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.durationMs));
        // A new code for each case gives it an entry of its own; an existing entry would keep its
        // first kind.
        TestRamp k = key(++code);
        ASSERT_EQ(dcgAddEntry(&group, &k, c.kind), 1);
        RampWrite write{0, 0};
        ASSERT_EQ(dcgStartRamp(&group, &k, c.start, c.target, c.durationMs, &write), 0);
        const RampEntry* e = entry(code);
        EXPECT_EQ(e->steps, c.steps);
        EXPECT_EQ(e->ticksPerStep, c.ticksPerStep);
        EXPECT_FLOAT_EQ(e->increment, c.increment);
        // The duration is kept as given, not rounded to whole ticks.
        EXPECT_EQ(e->duration, c.durationMs);
        EXPECT_EQ(e->tickCounter, 0);
        EXPECT_EQ(e->stepsDone, 0);
    }
}

TEST_F(DcgFixture, CurrentValueFollowsEachKind) {
    TestRamp jump = key(1), pulse = key(2), linear = key(3);
    ASSERT_EQ(dcgAddEntry(&group, &jump, RAMP_JUMP), 1);
    ASSERT_EQ(dcgAddEntry(&group, &pulse, RAMP_PULSE), 1);
    ASSERT_EQ(dcgAddEntry(&group, &linear, RAMP_LINEAR), 1);
    EXPECT_FLOAT_EQ(current(1), 0.0f) << "an idle entry reports its target, 0 before any start";
    RampWrite write{1, 0};
    ASSERT_EQ(dcgStartRamp(&group, &jump, 5, 9, 1000, &write), 0);
    ASSERT_EQ(dcgStartRamp(&group, &pulse, 0, 250, 1000, &write), 0);
    ASSERT_EQ(dcgStartRamp(&group, &linear, 10, 20, 100, &write), 0);
    EXPECT_FLOAT_EQ(current(3), 10.0f);
    // Three ticks of 1.25 on top of 10 give 13.75.
    tick(3);
    EXPECT_FLOAT_EQ(current(3), 13.75f);
    // One tick short of the 83 that the jump and the pulse wait, so both still report the value
    // they hold before their end.
    tick(79);  // tick 82
    EXPECT_FLOAT_EQ(current(1), 5.0f) << "the start value until the jump";
    EXPECT_FLOAT_EQ(current(2), 250.0f);
    EXPECT_FLOAT_EQ(current(3), 0.0f) << "the linear ramp ended on tick 8 and was stopped";
    tick(1);  // tick 83
    EXPECT_FLOAT_EQ(current(1), 0.0f) << "stopped after its jump: target 0";
    EXPECT_FLOAT_EQ(current(2), 0.0f);
    // The deliveries of all three ramps are mixed in one list, so the jump's are picked out by
    // code.
    int jumps = 0;
    for (const Delivery& d : owner.deliveries) {
        if (d.code == 1) {
            ++jumps;
            EXPECT_EQ(d.tick, 83);
            EXPECT_FLOAT_EQ(d.value, 9.0f);
        }
    }
    EXPECT_EQ(jumps, 1);
}

TEST_F(DcgFixture, AddKeepsTheFirstKindAndStopMakesNoCallback) {
    TestRamp k = key(5);
    EXPECT_EQ(dcgAddEntry(&group, &k, RAMP_JUMP), 1);
    // The result tells the cases apart: 1 for an entry added, 0 for one already present, whose
    // kind is left as it was.
    EXPECT_EQ(dcgAddEntry(&group, &k, RAMP_PULSE), 0);
    EXPECT_EQ(entry(5)->kind, RAMP_JUMP);
    EXPECT_EQ(dcgCount(&group), 1);

    RampWrite write{2, 9};
    ASSERT_EQ(dcgStartRamp(&group, &k, 1, 2, 500, &write), 0);
    EXPECT_EQ(dcgStopRamp(&group, &k), 0);
    EXPECT_EQ(dcgStopRamp(&group, &k), 0) << "stopping an idle entry";
    TestRamp absent = key(99);
    EXPECT_EQ(dcgStopRamp(&group, &absent), 0) << "stopping an absent entry";
    // The stopped jump was due after 500 / 12 = 41 ticks, so 100 ticks would reveal a step that
    // survived the stop.
    tick(100);
    EXPECT_TRUE(owner.deliveries.empty());
    const RampEntry* e = entry(5);
    EXPECT_EQ(e->duration, RAMP_IDLE);
    // A stop also resets the control words: the write mode goes from 2 back to 0 and the ticks per
    // step from 41 back to 1.
    EXPECT_EQ(e->writeMode, 0);
    EXPECT_EQ(e->ticksPerStep, 1);

    // A start on an active entry restarts it from the new start value.
    ASSERT_EQ(dcgStartRamp(&group, &k, 1, 2, 500, &write), 0);
    // Ten of the 41 ticks pass before the restart, so the single delivery after two more ticks
    // shows that the old count and target were dropped: 24 ms are two ticks.
    tick(10);
    ASSERT_EQ(dcgStartRamp(&group, &k, 3, 7, 24, &write), 0);
    tick(2);
    ASSERT_EQ(owner.deliveries.size(), 1u);
    EXPECT_FLOAT_EQ(owner.deliveries[0].value, 7.0f);
}

TEST_F(DcgFixture, StopAllIdlesEveryEntry) {
    RampWrite write{0, 0};
    for (int32_t code = 1; code <= 5; ++code) {
        TestRamp k = key(code);
        ASSERT_EQ(dcgAddEntry(&group, &k, RAMP_LINEAR), 1);
        ASSERT_EQ(dcgStartRamp(&group, &k, 0, 10, 1200, &write), 0);
    }
    EXPECT_EQ(dcgStopAll(&group), 0);
    // Twice the 100 ticks each ramp would have taken.
    tick(200);
    EXPECT_TRUE(owner.deliveries.empty());
    for (int32_t code = 1; code <= 5; ++code) EXPECT_EQ(entry(code)->duration, RAMP_IDLE);
}

TEST_F(DcgFixture, SnapshotAndRestoreContinueARamp) {
    TestRamp k = key(3);
    ASSERT_EQ(dcgAddEntry(&group, &k, RAMP_LINEAR), 1);
    // Distinct values in every field let the memory comparison detect any single one being
    // overwritten. The call answers 0 whether or not it filled the snapshot, so the result alone
    // does not show that a ramp was running.
    RampSnapshot untouched{1, 2.0f, 3, 4.0f, 5, 6};
    RampSnapshot snap = untouched;
    EXPECT_EQ(dcgSnapshot(&group, &k, &snap), 0);
    EXPECT_EQ(std::memcmp(&snap, &untouched, sizeof snap), 0) << "an idle entry leaves the output alone";
    TestRamp absent = key(42);
    EXPECT_EQ(dcgSnapshot(&group, &absent, &snap), 0);
    EXPECT_EQ(std::memcmp(&snap, &untouched, sizeof snap), 0);

    RampWrite write{2, 17};
    ASSERT_EQ(dcgStartRamp(&group, &k, 0, 100, 1200, &write), 0);  // 100 steps of 1 per tick
    tick(40);
    ASSERT_EQ(dcgSnapshot(&group, &k, &snap), 0);
    EXPECT_EQ(snap.writeWord, 17);
    EXPECT_EQ(snap.writeMode, 2);
    EXPECT_FLOAT_EQ(snap.currentValue, 40.0f);
    EXPECT_FLOAT_EQ(snap.target, 100.0f);
    EXPECT_EQ(snap.duration, 1200);
    // 60 of the 100 steps are left, each one tick of 12 ms, so 720 ms.
    EXPECT_EQ(snap.remainingMs, 60 * 12);

    // Restore into a fresh group, as a patient reinstates its saved ramps.
    DataControlGroup other{};
    ASSERT_EQ(init(other, 0), 0);
    EXPECT_EQ(dcgRestoreRamp(&other, &k, &snap), 0) << "an absent entry: nothing to do";
    EXPECT_EQ(dcgCount(&other), 0);
    ASSERT_EQ(dcgAddEntry(&other, &k, RAMP_LINEAR), 1);
    // The ramp resumes from the current value for the remaining time: 40 to 100 in 720 ms is 60
    // steps of 1, so the first value is 41. The full duration is kept only as the reported one.
    ASSERT_EQ(dcgRestoreRamp(&other, &k, &snap), 0);
    const RampEntry* e = dcgFindEntry(&other, &k);
    EXPECT_EQ(e->duration, 1200) << "the snapshot's duration, not the remaining time";
    EXPECT_EQ(e->writeWord, 17);
    owner.deliveries.clear();
    // The new group is ticked directly, because the fixture's helper would advance the original
    // group, whose ramp is still running and reports to the same owner.
    for (int i = 0; i < 60; ++i) dcgTick(&other);
    ASSERT_EQ(owner.deliveries.size(), 60u);
    EXPECT_FLOAT_EQ(owner.deliveries.front().value, 41.0f);
    EXPECT_FLOAT_EQ(owner.deliveries.back().value, 100.0f);
    EXPECT_EQ(dcgFindEntry(&other, &k)->duration, RAMP_IDLE);

    // Snapshots that no running ramp reports are refused and change nothing.
    const RampSnapshot bad[] = {
        {0, 1.0f, 0, 2.0f, 100, -1},
        {0, 1.0f, 0, 2.0f, -1, 100},
        {0, std::numeric_limits<float>::quiet_NaN(), 0, 2.0f, 100, 100},
        {0, 1.0f, 0, std::numeric_limits<float>::infinity(), 100, 100},
    };
    // The entry is idle after its last step, so finding it idle again shows that a refused
    // snapshot started nothing.
    for (const RampSnapshot& b : bad) {
        EXPECT_EQ(dcgRestoreRamp(&other, &k, &b), -1);
        EXPECT_EQ(dcgFindEntry(&other, &k)->duration, RAMP_IDLE);
    }
    dcgRelease(&other);
}

TEST_F(DcgFixture, RefusesBadSettingsAndBadStarts) {
    DataControlGroup g{};
    struct Case {
        const char* what;
        DataControlGroupSettings settings;
    };
    // Each row breaks one setting and leaves the rest valid, so the refusal has a single cause.
    // The period of 999 microseconds is just under the smallest accepted millisecond.
    const Case cases[] = {
        {"no owner", {0, sizeof(TestRamp), 12000, nullptr, recordStep, compareByCode}},
        {"no callback", {0, sizeof(TestRamp), 12000, &owner, nullptr, compareByCode}},
        {"no compare", {0, sizeof(TestRamp), 12000, &owner, recordStep, nullptr}},
        {"tick period 0", {0, sizeof(TestRamp), 0, &owner, recordStep, compareByCode}},
        {"tick below one millisecond", {0, sizeof(TestRamp), 999, &owner, recordStep, compareByCode}},
        {"entry smaller than the control words", {0, sizeof(RampEntry) - 1, 12000, &owner, recordStep, compareByCode}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dcgInit(&g, &c.settings), -1);
        // A count of -1 marks a group that is not initialised, as distinct from 0 for an empty
        // one.
        EXPECT_EQ(dcgCount(&g), -1);
    }
    EXPECT_EQ(dcgInit(nullptr, &cases[0].settings), -1);

    TestRamp k = key(1);
    TestRamp absent = key(2);
    RampWrite write{0, 0};
    ASSERT_EQ(dcgAddEntry(&group, &k, RAMP_LINEAR), 1);
    EXPECT_EQ(dcgStartRamp(&group, &absent, 0, 1, 100, &write), -1) << "no such entry";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(dcgStartRamp(&group, &k, 0, nan, 100, &write), -1);
    EXPECT_EQ(dcgStartRamp(&group, &k, inf, 1, 100, &write), -1);
    // Both ends are finite floats, but their difference of 6e38 is above the largest float, about
    // 3.4e38.
    EXPECT_EQ(dcgStartRamp(&group, &k, -3e38f, 3e38f, 100, &write), -1) << "the difference overflows";
    EXPECT_EQ(dcgStartRamp(&group, &k, 0, 1, -5, &write), -1) << "a negative duration would look idle";
    EXPECT_EQ(dcgStartRamp(&group, &k, 0, 1, 100, nullptr), -1);
    // None of the refused starts may leave the entry partly started.
    EXPECT_EQ(entry(1)->duration, RAMP_IDLE);
    tick(20);
    EXPECT_TRUE(owner.deliveries.empty());

    // After release every operation refuses.
    dcgRelease(&group);
    EXPECT_EQ(dcgCount(&group), -1);
    EXPECT_EQ(dcgTick(&group), -1);
    EXPECT_EQ(dcgAddEntry(&group, &k, RAMP_LINEAR), -1);
    EXPECT_EQ(dcgFindEntry(&group, &k), nullptr);
    EXPECT_EQ(dcgLock(&group), -1);
}

TEST_F(DcgFixture, HugeUnitStepRampsStayInRange) {
    TestRamp k = key(1);
    ASSERT_EQ(dcgAddEntry(&group, &k, RAMP_UNIT_STEPS), 1);
    RampWrite write{0, 0};
    ASSERT_EQ(dcgStartRamp(&group, &k, 0, 1e20f, 1000, &write), 0);
    // 1e20 units do not fit the step count, so it is held at INT32_MAX. Sharing 83 ticks among
    // that many steps gives 0, raised to 1. The remaining time would be about 2.6e10 ms, which
    // also exceeds 32 bits.
    EXPECT_EQ(entry(1)->steps, INT32_MAX);
    EXPECT_EQ(entry(1)->ticksPerStep, 1);
    RampSnapshot snap{};
    ASSERT_EQ(dcgSnapshot(&group, &k, &snap), 0);
    EXPECT_EQ(snap.remainingMs, INT32_MAX) << "remaining time saturates instead of wrapping";
    tick(1);
    ASSERT_EQ(owner.deliveries.size(), 1u);
    EXPECT_TRUE(std::isfinite(owner.deliveries[0].value));
}

// The callback may use the group again (its mutex is recursive): entries added during a tick
// move the others, and every running ramp still delivers each of its steps once.
TEST_F(DcgFixture, CallbackThatAddsEntriesDoesNotDerailTheTick) {
    DataControlGroup g{};
    ASSERT_EQ(init(g, 2), 0);  // capacity 2, growth 1: every insertion past two reallocates
    RampWrite write{0, 0};
    // The third add already exceeds the capacity of two, so the group grows before the first tick
    // as well.
    for (int32_t code : {10, 20, 30}) {
        TestRamp k = key(code);
        ASSERT_EQ(dcgAddEntry(&g, &k, RAMP_LINEAR), 1);
        ASSERT_EQ(dcgStartRamp(&g, &k, 0, 3, 36, &write), 0);  // steps 1, 2, 3 on ticks 1-3
    }
    int32_t nextCode = 1;
    // Each new entry sorts before the running ones and shifts them during the tick. A tick that
    // relied on an index or pointer taken before the callback could repeat or skip a ramp.
    owner.onStep = [&](TestRamp*) {
        TestRamp fresh = key(nextCode++);  // codes 1, 2, 3...: inserted before every running ramp
        dcgAddEntry(&g, &fresh, RAMP_LINEAR);
    };
    // The fourth tick comes after all three ramps have ended and must add no delivery.
    for (int32_t t = 1; t <= 4; ++t) {
        owner.tick = t;
        dcgTick(&g);
    }
    // The action refers to locals of this test, while the owner belongs to the fixture and
    // outlives them.
    owner.onStep = nullptr;
    std::map<int32_t, std::vector<float>> seen;
    for (const Delivery& d : owner.deliveries) seen[d.code].push_back(d.value);
    // Only the three started ramps may report; the entries added in the callback are idle and stay
    // silent.
    ASSERT_EQ(seen.size(), 3u);
    for (int32_t code : {10, 20, 30}) EXPECT_EQ(seen[code], (std::vector<float>{1.0f, 2.0f, 3.0f})) << code;
    // Three ramps with three steps each make nine callbacks, each adding one entry. Their codes, 1
    // to 9, stay below 10 and so never collide with a running ramp.
    EXPECT_EQ(dcgCount(&g), 3 + 9);
    dcgRelease(&g);
}

// One thread ticks while another starts, snapshots and stops ramps; afterwards every ramp that
// was left to run ended on its own target.
TEST_F(DcgFixture, TickingAndStartingFromTwoThreads) {
    constexpr int32_t kEntries = 16;
    for (int32_t code = 0; code < kEntries; ++code) {
        TestRamp k = key(code);
        ASSERT_EQ(dcgAddEntry(&group, &k, RAMP_LINEAR), 1);
    }
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) {
            dcgTick(&group);
            std::this_thread::yield();
        }
    });
    RampWrite write{1, 0};
    for (int32_t round = 0; round < 400; ++round) {
        int32_t code = round % kEntries;
        TestRamp k = key(code);
        // The round number marks which start a delivery belongs to, so a late step of an earlier
        // start can be told from the final one.
        write.writeWord = round;
        // 48 ms are four ticks, short enough for the other thread to finish a ramp between any two
        // calls here.
        ASSERT_EQ(dcgStartRamp(&group, &k, 0, static_cast<float>(code + 1), 48, &write), 0);
        RampSnapshot snap{};
        // The result is not checked, because the ramp may already have ended on the other thread.
        dcgSnapshot(&group, &k, &snap);
        if (round % 7 == 0) dcgStopRamp(&group, &k);
    }
    done.store(true);
    // After the join no other thread touches the owner, so its deliveries can be read below
    // without the mutex.
    ticker.join();
    for (int i = 0; i < 5; ++i) dcgTick(&group);  // four steps of 12 ms end every ramp
    std::map<int32_t, Delivery> last;
    // Later deliveries overwrite earlier ones, leaving the last one for each code.
    for (const Delivery& d : owner.deliveries) last[d.code] = d;
    for (int32_t code = 0; code < kEntries; ++code) {
        EXPECT_EQ(entry(code)->duration, RAMP_IDLE) << code;
        // The final start of each entry (rounds 384..399) was never stopped unless its round is a
        // multiple of 7; those ran to their target.
        int32_t finalRound = 384 + code;
        // Of rounds 384 to 399, the multiples of 7 are 385, 392 and 399, so codes 1, 8 and 15 are
        // only required to be idle.
        if (finalRound % 7 != 0) {
            ASSERT_TRUE(last.count(code)) << code;
            EXPECT_FLOAT_EQ(last[code].value, static_cast<float>(code + 1)) << code;
            EXPECT_EQ(last[code].writeWord, finalRound) << code;
        }
    }
}

}  // namespace data_control_group_test
