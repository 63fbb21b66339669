// The simulation-engine patient: items in table order, the write rule, the publication tick and
// the hardware shutdown sequence, driven tick by tick on a started engine.
#include "EngineTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <limits>

namespace simulation_engine_patient_test {

using namespace setest;

TEST(SimulationEnginePatient, ItemsFollowTheTableAndControlItemsStartIdle) {
    EngineFixture f;
    // Rows 0-95 and 97-579 are bound; FN (row 96) shares RR's item.
    EXPECT_EQ(countSEPatientItems(f.sep), 579);
    // Ids are dense, so a row that shares an item leaves no gap. Row 95 keeps id 95, row 97 gets
    // id 96 and row 579 gets id 578, which makes 579 items out of 580 rows.
    EXPECT_EQ(f.sepIdOf(g_seDataTable[0].binding->name), 0);
    EXPECT_EQ(f.sepIdOf(g_seDataTable[95].binding->name), 95);
    EXPECT_EQ(f.sepIdOf(g_seDataTable[97].binding->name), 96);
    EXPECT_EQ(f.sepIdOf(g_seDataTable[579].binding->name), 578);
    // Registering the shared row again by hand returns 0 and the count stays at 579, so a row
    // whose item already exists is tied to it and adds nothing.
    EXPECT_EQ(registerSEPatientItem(f.sep, &g_seDataTable[96]), 0);
    EXPECT_EQ(countSEPatientItems(f.sep), 579);

    // Started: reset state 19, HW_RESET 1.0, HW_PATSPEED -1.0.
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_STARTED);
    EXPECT_EQ(f.item("HW_RESET"), 1.0f);
    EXPECT_EQ(f.item("HW_PATSPEED"), -1.0f);
    // The timers are fetched by slot number, so the checks below also pin the order in which they
    // sit in the scheduler.
    for (int slot = 0; slot < 3; ++slot) EXPECT_NE(getSchedulerTimer(&f.sep->scheduler, slot), nullptr);
    EXPECT_STREQ(getSchedulerTimer(&f.sep->scheduler, 0)->name, "SEP Publication Timer");
    EXPECT_EQ(getSchedulerTimer(&f.sep->scheduler, 0)->phase, 10000);
    EXPECT_EQ(getSchedulerTimer(&f.sep->scheduler, 1)->phase, 6000);
    EXPECT_EQ(getSchedulerTimer(&f.sep->scheduler, 2)->phase, 2000);
}

TEST(SimulationEnginePatient, CreationRefusesNamesThatDoNotFit) {
    // The pairs sit on both sides of each limit: 127 and 255 characters still fit, 128 and 256 do
    // not. A name of length 0 is accepted, as the second and fourth pairs leave one of the two
    // empty on purpose.
    struct Case {
        size_t nameLength, secondLength;
        int expected;
    } cases[] = {{127, 0, 0}, {128, 0, -1}, {0, 255, 0}, {0, 256, -1}};
    for (const Case& c : cases) {
        ORVASimulationEnginePatient sep;
        SEPatientCreateRecord r{};
        // The record was zeroed above, so a shorter name is ended by the zero byte after it. At
        // 128 the fill takes up the whole limit and leaves no room within it for a terminator,
        // which is the case to be refused.
        std::memset(r.name, 'a', c.nameLength < 128 ? c.nameLength : 128);
        std::memset(r.secondName, 'b', c.secondLength < 256 ? c.secondLength : 256);
        r.capacity = 10;
        EXPECT_EQ(createSEPatient(&sep, &r), c.expected) << c.nameLength << " " << c.secondLength;
        // A capacity of 10 is not an error: creation raises it to SEP_MIN_CAPACITY. The patient is
        // destroyed only after a successful creation, since a refused one has nothing to take
        // down.
        if (c.expected == 0) {
            EXPECT_EQ(sep.capacity, SEP_MIN_CAPACITY);
            destroySEPatient(&sep);
        }
    }
}

TEST(SimulationEnginePatient, WriteRuleByFlagOriginAndBits) {
    EngineFixture f;
    const int32_t id = f.sepIdOf("HW_FLUSH");
    int32_t flag = -1, origin = -2;
    const float nan1 = std::numeric_limits<float>::quiet_NaN();
    // The bits are copied in rather than computed, which gives a NaN whose payload is known to
    // differ from the one quiet_NaN() usually returns.
    float nan2;
    const uint32_t otherNaN = 0x7FC00123u;
    std::memcpy(&nan2, &otherNaN, 4);

    // The steps run in order on one item, and each compares its value with what the step before
    // left behind. Two values count as equal if they compare equal as numbers or have the same
    // bits, so 0.0 matches -0.0 and a NaN matches itself. An effective write sets flag 1 and
    // stores its origin, apart from a setup write, which stores the origin but keeps the flag.
    struct Step {
        float value;
        int32_t origin;
        int32_t presetFlag;  // -1: leave
        int32_t flag, origin_;
        const char* what;
    } steps[] = {
        {5.0f, 0, 0, 1, 0, "a component writes a new value"},
        {5.0f, 7, -1, 1, 0, "the same value again changes nothing"},
        {5.0f, 7, 0, 0, 0, "unchanged and published: still nothing"},
        {5.0f, 7, 2, 1, 7, "a forced item is rewritten even with its value"},
        {-0.0f, 0, 0, 1, 0, "-0.0 differs from 5"},
        {0.0f, 9, 0, 0, 0, "0.0 equals -0.0"},
        {nan1, 0, 0, 1, 0, "NaN differs from 0"},
        {nan1, 9, 0, 0, 0, "the same NaN bits are equal"},
        {nan2, 0, 0, 1, 0, "other NaN bits differ"},
        {1.0f, SEP_ORIGIN_SETUP, 0, 0, -1, "a setup write keeps the flag"},
    };
    for (const Step& s : steps) {
        // The preset rewrites the current value with a new flag. Its last argument, -2, leaves the
        // origin alone: in the third step origin 0 from the first step is still there after both
        // the preset and the ignored write.
        if (s.presetFlag >= 0) setSEPatientItemValue(f.sep, id, f.item("HW_FLUSH"), s.presetFlag, -2);
        EXPECT_EQ(writeSEPatientItems(f.sep, 1, &id, &s.value, s.origin), 0) << s.what;
        f.item("HW_FLUSH", &flag, &origin);
        EXPECT_EQ(flag, s.flag) << s.what;
        EXPECT_EQ(origin, s.origin_) << s.what;
    }
    // A bad SEPID fails the write but not the others of the call.
    const int32_t ids[3] = {id, 100000, SEP_NO_PATIENT};
    const float values[3] = {8.0f, 1.0f, 1.0f};
    EXPECT_EQ(writeSEPatientItems(f.sep, 3, ids, values, 0), -1);
    EXPECT_EQ(f.item("HW_FLUSH"), 8.0f);
    float v;
    EXPECT_EQ(getSEPatientItemValue(f.sep, &v, SEP_NO_PATIENT, nullptr), -1);
}

TEST(SimulationEnginePatient, TicksWithoutPatientCountSignalAndPollButPublishNothing) {
    EngineFixture f;
    const int32_t before = getORVAEventValue(&f.sep->tickEvent);
    f.write("HW_SYSTEM_SHUTDOWN", 1.0f);
    LogCapture log;
    // A hundred ticks hold exactly one poll of the shutdown request, hence one message. The event
    // count rises on each of them even though no patient is attached.
    for (int i = 0; i < 100; ++i) sePatientPublicationTick(f.sep);
    EXPECT_EQ(getORVAEventValue(&f.sep->tickEvent), before + 100);
    EXPECT_EQ(log.count("Shutdown notification received... Starting shutdown sequence!"), 1);
    EXPECT_EQ(f.patient.changeCount(), 0u);
}

TEST(SimulationEnginePatient, ShutdownSequenceOnConsecutivePolls) {
    EngineFixture f;
    LogCapture log;
    // With 99 ticks done, the next one is the hundredth and does the first poll. That is why poll
    // 1 below needs a single tick and the later polls a hundred each.
    for (int i = 0; i < 99; ++i) sePatientPublicationTick(f.sep);
    f.write("HW_SYSTEM_SHUTDOWN", 1.0f);
    // Poll 1 (tick 100) notices it; polls 2 and 3 wait; poll 4 stops the scenario engine; poll 5
    // acknowledges. Clearing the request in between changes nothing.
    const struct {
        // The message columns are running totals, as the log is not cleared between polls. A 1
        // that stays 1 in later rows means the message was not repeated.
        int poll;
        int starting, stopping, acknowledged;
        float shutdownNow;
    } expected[] = {{1, 1, 0, 0, 0.0f}, {2, 1, 0, 0, 0.0f}, {3, 1, 0, 0, 0.0f}, {4, 1, 1, 0, 0.0f},
                    {5, 1, 1, 1, 1.0f}, {6, 1, 1, 1, 1.0f}, {7, 1, 1, 1, 1.0f}};
    for (const auto& e : expected) {
        if (e.poll > 1) {
            for (int i = 0; i < 100; ++i) sePatientPublicationTick(f.sep);
        } else {
            sePatientPublicationTick(f.sep);
        }
        // The request is withdrawn after the ticks of poll 2, yet polls 4 and 5 still act. Once
        // noticed, the sequence runs to its end without looking at the item's value again.
        if (e.poll == 2) f.write("HW_SYSTEM_SHUTDOWN", 0.0f);
        EXPECT_EQ(log.count("Shutdown notification received... Starting shutdown sequence!"), e.starting) << e.poll;
        EXPECT_EQ(log.count("Shutdown notification received... Stopping SCE!"), e.stopping) << e.poll;
        EXPECT_EQ(log.count("Shutdown notification received... Acknowledge sent to hardware!"), e.acknowledged)
            << e.poll;
        int32_t origin = 0;
        EXPECT_EQ(f.item("HW_SHUTDOWN_NOW", nullptr, &origin), e.shutdownNow) << e.poll;
        if (e.shutdownNow == 1.0f) {
            EXPECT_EQ(origin, SEP_ORIGIN_CORE);
        }
    }
    // Event 27 went to the core service: {core-service id, no patient, 1}, addressed from kind 17.
    ASSERT_TRUE(f.patient.waitSent(1));
    const SentMessage m = f.patient.sentAt(0);
    EXPECT_EQ(m.code, SIM_EVENT_STOP_SCENARIO);
    EXPECT_EQ(m.word[0], uint32_t(kCoreServiceId));
    EXPECT_EQ(m.word[1], uint32_t(SEP_NO_PATIENT));
    EXPECT_EQ(m.word[2], 1u);
    // Seven polls produce a single message, so the stop event is not sent again after the
    // acknowledgement.
    EXPECT_EQ(f.patient.sentCount(), 1);
}

TEST(SimulationEnginePatient, PublicationSendsEngineChangesOnceAndNeverEchoesTheCore) {
    EngineFixture f;
    ASSERT_EQ(f.attach(), 0);
    int32_t period = 0;
    EXPECT_EQ(publishSEPatientItem(f.sep, "SAO2", &period), 11);
    EXPECT_EQ(publishSEPatientItem(f.sep, "RR", &period), 12);
    // Publishing an item a second time gives back the same index, 11, and adds no entry, so the
    // count below is 2 and not 3.
    EXPECT_EQ(publishSEPatientItem(f.sep, "SAO2", &period), 11);
    EXPECT_EQ(countSEPatientPublications(f.sep), 2);

    // Three ticks yield two lists. The first carries SAO2 once, although it was written twice, and
    // leaves out RR because of its origin. The second tick finds nothing changed and sends no list
    // at all. The third carries both items.
    f.write("SAO2", 93.0f);
    f.write("SAO2", 93.0f);
    f.write("RR", 4.5f, SEP_ORIGIN_CORE);  // from the core service: never sent back
    sePatientPublicationTick(f.sep);
    f.write("SAO2", 93.0f);  // unchanged after publication: not again
    sePatientPublicationTick(f.sep);
    // RR is written before SAO2 on purpose: the list must still come out as index 11, then 12, and
    // not in the order of the writes.
    f.write("RR", 5.0f);
    f.write("SAO2", 91.0f);
    sePatientPublicationTick(f.sep);

    // The lists are read in place rather than copied, so the lock is held until the test ends.
    std::lock_guard<std::mutex> g(f.patient.lock);
    ASSERT_EQ(f.patient.changes.size(), 2u);
    ASSERT_EQ(f.patient.changes[0].size(), 1u);
    EXPECT_EQ(f.patient.changes[0][0].index, 11);
    EXPECT_EQ(f.patient.changes[0][0].value, 93.0f);
    // One list per tick, in identifier order.
    ASSERT_EQ(f.patient.changes[1].size(), 2u);
    EXPECT_EQ(f.patient.changes[1][0].index, 11);
    EXPECT_EQ(f.patient.changes[1][0].value, 91.0f);
    EXPECT_EQ(f.patient.changes[1][1].index, 12);
    EXPECT_EQ(f.patient.changes[1][1].value, 5.0f);
    EXPECT_EQ(f.patient.changeWords[0], uint32_t(SEP_UPDATE_REQUEST_WORD));
}

TEST(SimulationEnginePatient, PublicationThreadRunsOnTheScheduler) {
    EngineFixture f(0, true);
    ASSERT_EQ(f.attach(), 0);
    int32_t period = 0;
    ASSERT_EQ(publishSEPatientItem(f.sep, "SAO2", &period), 11);
    f.write("SAO2", 88.0f);
    // No tick is called by hand here, so the change can arrive only if the engine's own threads
    // run. The loop gives them at least 1000 times 5 ms, about five seconds, before the assertion
    // fails.
    for (int i = 0; i < 1000 && f.patient.changeCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(f.patient.changeCount(), 1u);
    std::lock_guard<std::mutex> g(f.patient.lock);
    EXPECT_EQ(f.patient.changes[0][0].value, 88.0f);
}

namespace {
// Priority calls that record the threads they were asked to raise and fail as a case says.
std::mutex g_raisedLock;
std::vector<uint32_t> g_raised;  // under g_raisedLock
int g_rrErrno = 0;               // 0: the call succeeds
int g_niceErrno = 0;
// The thread id is noted before the outcome is decided, so refused attempts are recorded too.
// Failure follows the system call convention of -1 with the reason in errno.
int recordRoundRobin(uint32_t tid, int) {
    std::lock_guard<std::mutex> hold(g_raisedLock);
    g_raised.push_back(tid);
    if (g_rrErrno == 0) return 0;
    errno = g_rrErrno;
    return -1;
}
int recordNice(uint32_t, int) {
    if (g_niceErrno == 0) return 0;
    errno = g_niceErrno;
    return -1;
}
// The engine is given a pointer to this table, so it has static storage and outlives the fixtures
// that use it.
constexpr ORVAPriorityCalls kRecordingCalls{recordRoundRobin, recordNice};
// Returns a copy made under the lock, which lets a test compare the ids while engine threads may
// still be adding to the list.
std::vector<uint32_t> raisedThreads() {
    std::lock_guard<std::mutex> hold(g_raisedLock);
    return g_raised;
}
// Empties the list and sets the outcome of the coming calls in one step. Call it before the raise
// under test, or ids from an earlier case stay in the list.
void forgetRaisedThreads(int rrErrno, int niceErrno) {
    std::lock_guard<std::mutex> hold(g_raisedLock);
    g_raised.clear();
    g_rrErrno = rrErrno;
    g_niceErrno = niceErrno;
}
}  // namespace

// A process that may not give real-time priority runs its tick threads at the best level it may,
// and says so once; a thread that has already ended says nothing about the process.
TEST(SimulationEnginePatient, AFallbackFromRealTimePriorityIsLoggedOnce) {
    const char* kFallback = "Unable to give the simulator's tick and delivery threads real-time priority";
    // The calls are tried in order, round robin and then nice. A first refusal ends at the raised
    // level, a second at normal. ESRCH also gives the normal level but no warning, as it means
    // that the thread is gone and not that the process lacks the right.
    const struct {
        int rrErrno, niceErrno;
        int level;
        const char* says;  // null: no warning
    } cases[] = {
        {0, 0, ORVA_PRIORITY_REAL_TIME, nullptr},
        {EPERM, 0, ORVA_PRIORITY_RAISED, "running them at nice -2"},
        {EPERM, EACCES, ORVA_PRIORITY_NORMAL, "running them at normal priority"},
        {ESRCH, ESRCH, ORVA_PRIORITY_NORMAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Each case gets a new engine because the warning is given once per engine. With a shared
        // one, the third case would find it already used up by the second.
        EngineFixture f;
        forgetRaisedThreads(c.rrErrno, c.niceErrno);
        f.sep->priorityCalls.store(&kRecordingCalls);
        LogCapture log;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(raiseSEPatientDeliveryThread(f.sep, 1000u + i), c.level);
        EXPECT_EQ(log.count(kFallback), c.says != nullptr ? 1 : 0);
        if (c.says != nullptr) {
            EXPECT_EQ(log.count(c.says), 1);
        }
        // A refusal does not stop later attempts: each of the three threads was still offered
        // real-time priority, in the order of the calls.
        EXPECT_EQ(raisedThreads(), (std::vector<uint32_t>{1000u, 1001u, 1002u}));
    }
    // The thread gone first, then a refusal: the refusal is still reported.
    EngineFixture f;
    f.sep->priorityCalls.store(&kRecordingCalls);
    LogCapture log;
    // Both calls go to the same engine. The thread that had ended must not use up the one warning,
    // or the EPERM that follows would go unreported.
    forgetRaisedThreads(ESRCH, ESRCH);
    raiseSEPatientDeliveryThread(f.sep, 7);
    forgetRaisedThreads(EPERM, EPERM);
    raiseSEPatientDeliveryThread(f.sep, 8);
    EXPECT_EQ(log.count(kFallback), 1);
}

// The engine's scheduler and publication threads are raised when they start.
TEST(SimulationEnginePatient, TheTickThreadsAreRaisedWhenTheyStart) {
    EngineFixture f;
    // The recording calls are installed before the start, since the threads are raised as they
    // come up and would otherwise miss the recorder.
    forgetRaisedThreads(0, 0);
    f.sep->priorityCalls.store(&kRecordingCalls);
    ASSERT_EQ(startSEPatientPublication(f.sep), 0);
    const uint32_t scheduler = getORVAThreadId(&f.sep->schedulerThread);
    // The publication thread raises itself as it starts: wait for it with a generous deadline.
    std::vector<uint32_t> raised;
    // The assignment inside the condition keeps the latest copy, so the checks after the loop work
    // on the list that ended the wait. The limit is 2000 times 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && (raised = raisedThreads()).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopped before the assertions, because a failing ASSERT leaves the test at once and would
    // skip this call.
    stopSEPatientPublication(f.sep);
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(std::count(raised.begin(), raised.end(), scheduler), 1);
    const uint32_t self = getORVAThreadId(nullptr);
    // The test's own thread must not be in the list: starting the publication may raise the new
    // threads but not the caller.
    for (uint32_t tid : raised) {
        EXPECT_NE(tid, 0u);
        EXPECT_NE(tid, self);
    }
}

}  // namespace simulation_engine_patient_test
