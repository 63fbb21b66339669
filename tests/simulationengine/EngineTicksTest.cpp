// The engine's 12 ms timers: they keep their grid after a late wake-up (so a late data
// controller still sees every tick that fell due), they sleep while nothing uses them, and a
// pause or resume of the attaching patient is neither blocked by the attach nor lost.
#include "EngineTestSupport.h"

#include "Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace setest;

namespace {

std::atomic<int64_t> g_nowUs{0};
int64_t drivenClock() { return g_nowUs.load(); }
int64_t toUs(const ORVATimeValue& t) { return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds; }

int32_t ticksOf(SchedulerTimer* t) {
    lockORVAExclusive(&t->event);
    const int32_t n = t->tickCount;
    unlockORVAExclusive(&t->event);
    return n;
}

// Waits (generous bound) until the timer has expired `more` more times than `from`.
bool ticksAdvance(SchedulerTimer* t, int32_t from, int32_t more) {
    for (int i = 0; i < 2000 && ticksOf(t) - from < more; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ticksOf(t) - from >= more;
}

}  // namespace

// The SEP's scheduler driven by hand on an injected wall clock: after a wake-up late by up to a
// second, every interval that fell due expires back to back, so each of the three timers has
// expired as often as on time and the data controller's tick count follows the wall clock.
TEST(EngineTicks, TheTimersKeepTheirGridAfterALateWakeUp) {
    const int64_t start = 1700000000LL * 1000000;
    g_nowUs = start;
    platform::setWallClockSource(&drivenClock);
    ORVASimulationEnginePatient sep;
    SEPatientCreateRecord record{};
    record.capacity = -1;
    ASSERT_EQ(createSEPatient(&sep, &record), 0);
    SchedulerTimer* timers[3] = {getSchedulerTimer(&sep.scheduler, SEP_DATACONTROLLER_TIMER_SLOT),
                                 getSchedulerTimer(&sep.scheduler, SEP_COMPONENT_TIMER_SLOT),
                                 getSchedulerTimer(&sep.scheduler, SEP_PUBLICATION_TIMER_SLOT)};
    const int64_t phases[3] = {2000, 6000, 10000};
    // On time, a timer of phase p has expired floor((t - start - p - 50) / 12 ms) + 1 times by t.
    auto onTime = [&](int64_t at, int64_t phase) {
        const int64_t since = at - start - phase - 50;
        return since < 0 ? 0 : static_cast<int32_t>(since / SEP_TIMER_PERIOD_US + 1);
    };
    SchedulerLoop loop{};
    ASSERT_EQ(beginSchedulerLoop(&sep.scheduler, &loop), 0);
    int64_t late = 0;
    for (const int64_t lateUs : {30000, 150000, 900000}) {
        SCOPED_TRACE(lateUs);
        late += lateUs;
        // On time for a while, then one wake-up lateUs after its deadline.
        const int64_t until = g_nowUs.load() + 100000;
        while (toUs(loop.deadline) < until) {
            g_nowUs = toUs(loop.deadline);
            ASSERT_EQ(stepScheduler(&sep.scheduler, &loop), 1);
        }
        const int64_t wake = toUs(loop.deadline) + lateUs;
        g_nowUs = wake;
        int steps = 0;
        do {
            ASSERT_EQ(stepScheduler(&sep.scheduler, &loop), 1);
        } while (toUs(loop.deadline) <= wake && ++steps < 10000);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(timers[i]->tickCount, onTime(wake, phases[i])) << "timer " << i;
        EXPECT_GT(toUs(loop.deadline), wake);
    }
    platform::setWallClockSource(nullptr);
    EXPECT_EQ(destroySEPatient(&sep), 0);
}

// Idle, the engine's scheduler is paused; an attached patient or a tick holder (a peer's data
// controller) runs it, and the ticks then flow; the last one gone pauses it again. Unbalanced
// releases cannot leave it running or paused for good.
TEST(EngineTicks, TheTimersRunOnlyWhileAPatientIsAttachedOrAHolderWaits) {
    EngineFixture f(0, true);
    SchedulerTimer* timer = getSchedulerTimer(&f.sep->scheduler, SEP_DATACONTROLLER_TIMER_SLOT);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(areSEPatientTicksRunning(f.sep)) << "nothing uses the ticks after the start";

    struct Step {
        const char* what;
        std::function<int()> act;
        bool running;
    };
    const Step steps[] = {
        {"attach", [&] { return f.attach(); }, true},
        {"hold beside the patient", [&] { return holdSEPatientTicks(f.sep); }, true},
        {"detach", [&] { return detachORVASimulationEnginePatient(f.engine); }, true},
        {"release the hold", [&] { return releaseSEPatientTicks(f.sep); }, false},
        {"a release too many", [&] { return releaseSEPatientTicks(f.sep); }, false},
        {"hold", [&] { return holdSEPatientTicks(f.sep); }, true},
        {"a second hold", [&] { return holdSEPatientTicks(f.sep); }, true},
        {"release one", [&] { return releaseSEPatientTicks(f.sep); }, true},
        {"release the other", [&] { return releaseSEPatientTicks(f.sep); }, false},
        {"attach again", [&] { return f.attach(); }, true},
        {"detach again", [&] { return detachORVASimulationEnginePatient(f.engine); }, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(s.act(), 0);
        EXPECT_EQ(areSEPatientTicksRunning(f.sep), s.running);
        if (s.running) {
            EXPECT_TRUE(ticksAdvance(timer, ticksOf(timer), 3)) << "no ticks while running";
        }
    }
}

// A pause (or a pause and a resume) of the patient being attached arrives while the attach is in
// the core service: during its session request, or during the components' subscriptions, where a
// real core data manager holds the patient's lock that the pause's sender holds too. The pause
// returns at once instead of waiting for the attach, and the attached patient's state is the
// last one asked for.
TEST(EngineTicks, APauseDuringTheAttachIsNeitherBlockedNorLost) {
    struct Case {
        const char* where;
        bool resumeToo;
    };
    const Case cases[] = {{"session", false}, {"session", true}, {"subscribe", false}, {"subscribe", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.where << (c.resumeToo ? " pause+resume" : " pause"));
        EngineFixture f(0, false, 255);
        f.patient.acceptAll = true;
        std::atomic<bool> answered{false};
        std::atomic<bool> ran{false};
        std::future<void> sender;
        auto hook = [&] {
            ran = true;
            sender = std::async(std::launch::async, [&] {
                const int32_t id = kPatient;
                pauseORVASimulationEnginePatient(f.engine, nullptr, &id);
                if (c.resumeToo) resumeORVASimulationEnginePatient(f.engine, nullptr, &id);
            });
            answered = sender.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        };
        if (std::string(c.where) == "session") {
            f.patient.duringSessionOpen = hook;
        } else {
            f.patient.duringSubscribe = hook;
        }
        ASSERT_EQ(f.attach(), 0);
        if (sender.valid()) sender.wait();
        ASSERT_TRUE(ran.load()) << "the hook never ran";
        EXPECT_TRUE(answered.load()) << "the pause waited for the attach";
        EXPECT_EQ(getSEAttachedPatient(f.engine), kPatient);
        EXPECT_EQ(getSEPatientResetState(f.sep), c.resumeToo ? SEP_STATE_ATTACHED : SEP_STATE_PAUSED);
    }
}
