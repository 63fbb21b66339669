// The patient manager: sessions and subscriptions per logged patient, the CTG, vital-sign and
// neck-traction rows built from the variables' updates, the rounds that write them, the
// physiology record's pace and the session-time counter.
#include "LogCapture.h"
#include "LogEngineTestSupport.h"

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <thread>

namespace log_engine_patient_test {

using namespace logtest;

namespace {

constexpr int32_t kPatient = 0x00050002;

// An engine with one logged patient.
struct LoggedPatient {
    TestEngine t;
    LEPatient* p = nullptr;
    explicit LoggedPatient(int32_t patient = kPatient) {
        std::lock_guard<std::recursive_mutex> hold(t.manager()->lock);
        addLogEnginePatient(t.manager(), patient);
        p = findLEPatient(t.manager(), patient);
    }
    // What the core service does when a subscribed variable changes.
    int update(const std::string& name, float value) {
        return onLogEngineVariableUpdate(t.engine, p->patientId, t.idOf(name), 0, value);
    }
};

int32_t periodOf(const FakeCoreLink::State& core, const std::string& name) {
    for (const auto& [n, period] : core.subscribed)
        if (n == name) return period;
    return -2;
}

TEST(LogEnginePatient, AddingAPatientOpensASessionAndSubscribesItsVariables) {
    TestEngine t;
    t.core.unknownNames = {"BLOCKADE"};
    t.core.currentValues = {{"CTG_VSSYS", 120.4f}, {"CTG_VSPULSE", 80.6f}, {"CTG_FHR", 140.0f}};
    ORVALogEnginePatient* m = t.manager();
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    // The failed subscription is reported; the patient stays logged.
    EXPECT_EQ(addLogEnginePatient(m, kPatient), -1);
    ASSERT_EQ(countLogEnginePatients(m), 1);
    LEPatient* p = findLEPatient(m, kPatient);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->requestHandle, 3);
    EXPECT_EQ(t.core.subscribed.size(), size_t(LOG_ENGINE_IDENTIFIER_COUNT + LE_CTG_VARIABLE_COUNT));
    EXPECT_EQ(periodOf(t.core, "PATIENT_TIME"), 120000);
    EXPECT_EQ(periodOf(t.core, "PATIENT_SYSTEMTIME"), 120000);
    EXPECT_EQ(periodOf(t.core, "HRPM"), 5000 * 1000);
    EXPECT_EQ(periodOf(t.core, "NECKT_FORCE"), 0);
    EXPECT_EQ(findLEPatientVariable(p, "BLOCKADE")->id, -1);
    EXPECT_EQ(findLEPatientVariable(p, "HRPM")->id, t.idOf("HRPM"));
    EXPECT_EQ(p->patientTimeId.load(), t.idOf("PATIENT_TIME"));
    EXPECT_EQ(p->ctgIds[LE_NECKT_FORCE].load(), t.idOf("NECKT_FORCE"));
    // The current vital signs are taken; the FHR waits for the first CTG clock.
    EXPECT_EQ(p->vsRow.systolic, 120);
    EXPECT_EQ(p->vsRow.pulse, 81);
    EXPECT_EQ(p->currentFhr, LE_NO_SAMPLE);

    EXPECT_EQ(addLogEnginePatient(m, kPatient), 0);  // logged already: no second session
    EXPECT_EQ(t.core.nextHandle, 4);
    EXPECT_EQ(addLogEnginePatient(m, INT_MAX), -1);

    EXPECT_EQ(removeLogEnginePatient(m, kPatient), 0);
    EXPECT_EQ(t.core.closedHandles, std::vector<int32_t>{3});
    EXPECT_EQ(findLEPatient(m, kPatient), nullptr);
    EXPECT_EQ(removeLogEnginePatient(m, kPatient), -1);

    t.core.refuseSessions = true;
    EXPECT_EQ(addLogEnginePatient(m, kPatient + 1), -1);
    EXPECT_EQ(countLogEnginePatients(m), 0);
}

TEST(LogEnginePatient, PatientTimes) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    ASSERT_EQ(l.update("PATIENT_TIME", 1500.0f), 0);
    ASSERT_EQ(l.update("PATIENT_SYSTEMTIME", 99.0f), 0);
    struct Case {
        ORVALogEnginePatient* manager;
        int32_t patient;
        int expected;
        float system, patientTime;
    };
    const std::vector<Case> cases = {
        {l.t.manager(), kPatient, 0, 99.0f, 1500.0f},
        {l.t.manager(), kPatient + 7, 0, 0.0f, 0.0f},  // not logged
        {l.t.manager(), -1, -1, 0, 0},
        {l.t.manager(), INT_MAX, -1, 0, 0},
        {nullptr, kPatient, -1, 0, 0},
    };
    for (const Case& c : cases) {
        float times[2] = {-5.0f, -5.0f};
        EXPECT_EQ(getLEPatientTimes(c.manager, c.patient, times), c.expected) << c.patient;
        if (c.expected != 0) continue;
        EXPECT_EQ(times[0], c.system) << c.patient;
        EXPECT_EQ(times[1], c.patientTime) << c.patient;
    }
    // An update for a patient that is not logged is refused; an unknown id is ignored.
    EXPECT_EQ(onLogEngineVariableUpdate(l.t.engine, kPatient + 7, 0, 0, 1.0f), -1);
    EXPECT_EQ(onLogEngineVariableUpdate(l.t.engine, kPatient, 1000, 0, 1.0f), 0);
    EXPECT_EQ(onLogEngineVariableUpdate(nullptr, kPatient, 0, 0, 1.0f), -1);
}

// The core service gives a stopped patient's id again, and keeps each stopped life's times by id
// and life. An engine behind with its events by a whole life hears a life's start or stop only
// once the next life under the id runs or has stopped too: each life is logged at its own times,
// never at the later life's, and no session of the later life is taken for the earlier one.
TEST(LogEnginePatient, ALifeHeardLateTakesItsOwnStopTimesNotThoseOfALaterLifeUnderItsId) {
    struct Case {
        const char* what;
        bool startHeardLate;  // false: only the first life's stop is heard late
        bool laterLifeRuns;   // false: the second life has stopped too
    };
    const Case cases[] = {
        {"the first life's start heard once both lives stopped", true, false},
        {"the first life's start heard while the second life runs", true, true},
        {"the first life's stop heard once both lives stopped", false, false},
    };
    const std::array<float, 2> first{2360.0f, 360.0f}, second{7000.0f, 5000.0f}, none{0.0f, 0.0f};
    for (const Case& c : cases) {
        TestEngine t;
        ORVALogEnginePatient* m = t.manager();
        std::lock_guard<std::recursive_mutex> hold(m->lock);
        auto times = [&] {
            float at[2] = {-1.0f, -1.0f};
            EXPECT_EQ(getLEPatientTimes(m, kPatient, at), 0);
            return std::array<float, 2>{at[0], at[1]};
        };
        // What the core service has come to by the time the engine hears of the first life.
        auto secondLifeGoesOn = [&] {
            std::lock_guard<std::mutex> core(t.core.lock);
            t.core.stoppedTimes[{kPatient, 1}] = first;
            if (!c.laterLifeRuns) t.core.stoppedTimes[{kPatient, 2}] = second;
            t.core.refuseSessions = !c.laterLifeRuns;  // a patient that is gone has none to open
            t.core.failSubscriptions = !c.laterLifeRuns;
        };
        if (c.startHeardLate) secondLifeGoesOn();
        addLogEnginePatient(m, kPatient);  // the first life's start
        LEPatient* p = findLEPatient(m, kPatient);
        ASSERT_NE(p, nullptr) << c.what;
        if (c.startHeardLate) {
            EXPECT_EQ(times(), first) << c.what;
            EXPECT_EQ(p->requestHandle, -1) << c.what << ": the second life's session is not the first's";
            std::lock_guard<std::mutex> core(t.core.lock);
            EXPECT_TRUE(t.core.sessionValues.empty()) << c.what << ": a session opened is closed";
            EXPECT_TRUE(t.core.subscribed.empty()) << c.what << ": nothing asked of the second life";
        } else {
            EXPECT_GE(p->requestHandle, 0) << c.what;
            EXPECT_EQ(times(), none) << c.what;  // no time heard yet
            secondLifeGoesOn();
        }
        // The first life's stop.
        hearLEPatientTimeNow(m, kPatient);
        takeLEPatientStopTime(m, kPatient);
        EXPECT_EQ(times(), first) << c.what << ", at its stop";
        removeLogEnginePatient(m, kPatient);
        // The second life's start: its own times, or its own session while it runs.
        addLogEnginePatient(m, kPatient);
        p = findLEPatient(m, kPatient);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(times(), c.laterLifeRuns ? none : second) << c.what << ", the second life";
        EXPECT_EQ(p->requestHandle >= 0, c.laterLifeRuns) << c.what << ", the second life";
    }
}

// Lines of `level` that contain `text`.
int countLines(const LogCapture& log, const std::string& level, const std::string& text) {
    int n = 0;
    for (const std::string& line : log.lines())
        if (line.find(level) != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
}

// A patient stopped right after its start: the stop reaches the core service while the engine
// subscribes to the patient's values, and the rest are refused. That is the patient's normal end
// (one INFO, nothing more asked of it, its stop's times still taken for its rows); a refusal for
// a patient whose life has not stopped stays an ERROR for each variable refused.
TEST(LogEnginePatient, ASubscriptionRefusedBecauseThePatientStoppedIsOneInfoAndEndsItsSubscriptions) {
    constexpr int32_t kGranted = 5;
    const std::array<float, 2> stopTimes{2000.0f, 300.0f};
    struct Case {
        const char* what;
        bool earlierLifeStopped;  // a first life of the id ran and stopped before
        std::pair<int32_t, uint32_t> stopped;  // the stop the core service keeps at the refusal
        bool thisLifeStopped;
    };
    const Case cases[] = {
        {"this patient stopped", false, {kPatient, 1}, true},
        {"the second life of the id stopped", true, {kPatient, 2}, true},
        {"another patient stopped", false, {kPatient + 1, 1}, false},
        {"an earlier life of the id stopped, this one runs", true, {kPatient, 1}, false},
    };
    // Every identifier with one call each, then the CTG variables in one call.
    const int32_t calls = LOG_ENGINE_IDENTIFIER_COUNT + 1;
    for (const Case& c : cases) {
        TestEngine t;
        ORVALogEnginePatient* m = t.manager();
        std::lock_guard<std::recursive_mutex> hold(m->lock);
        if (c.earlierLifeStopped) {
            ASSERT_EQ(addLogEnginePatient(m, kPatient), 0) << c.what;
            t.core.stoppedTimes[{kPatient, 1}] = {50.0f, 10.0f};
            removeLogEnginePatient(m, kPatient);
        }
        t.core.grantedCalls = kGranted;
        t.core.stopAtRefusal[c.stopped] = stopTimes;
        LogCapture log;
        EXPECT_EQ(addLogEnginePatient(m, kPatient), -1) << c.what;
        LEPatient* p = findLEPatient(m, kPatient);
        ASSERT_NE(p, nullptr) << c.what << ": the patient stays logged";
        const int errors = countLines(log, "ERROR", "addLogEngineCoreServiceSubscription [");
        const int infos = countLines(log, "INFO", "was stopped while the log engine subscribed to its values");
        if (c.thisLifeStopped) {
            EXPECT_EQ(errors, 0) << c.what;
            EXPECT_EQ(infos, 1) << c.what;
            EXPECT_EQ(t.core.refusedCalls, 1) << c.what << ": nothing asked after the refusal";
            // Its rows carry the time it stopped at.
            EXPECT_EQ(hearLEPatientTimeNow(m, kPatient), 1) << c.what;
            float times[2] = {0.0f, 0.0f};
            EXPECT_EQ(getLEPatientTimes(m, kPatient, times), 0);
            EXPECT_EQ(times[0], stopTimes[0]) << c.what;
            EXPECT_EQ(times[1], stopTimes[1]) << c.what;
        } else {
            EXPECT_EQ(infos, 0) << c.what;
            EXPECT_EQ(t.core.refusedCalls, calls - kGranted) << c.what << ": every variable asked";
            EXPECT_EQ(errors, t.core.refusedCalls - 1) << c.what << ": one ERROR per variable refused";
        }
        EXPECT_EQ(removeLogEnginePatient(m, kPatient), 0) << c.what;
    }
}

TEST(LogEnginePatient, SettersRoundHalfAwayFromZeroAndTruncateToTheirField) {
    struct Case {
        float value;
        int32_t systolic;  // -7: unchanged
        uint8_t fhr;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {119.5f, 120, 120}, {2.49f, 2, 2}, {-0.5f, -1, 255}, {-2.5f, -3, 253}, {300.0f, 300, 44},
        {std::nanf(""), -7, 0}, {inf, -7, 0},
    };
    for (const Case& c : cases) {
        LEPatient p;
        p.vsRow.systolic = -7;
        setLEPatientCtgClock(&p, 0.0f);
        setLEPatientCtgFhr(&p, 0.0f);
        setLEPatientVsSystolic(&p, c.value);
        setLEPatientCtgFhr(&p, c.value);
        EXPECT_EQ(p.vsRow.systolic, c.systolic) << c.value;
        EXPECT_EQ(p.ctgRow.fhr[0], c.fhr) << c.value;
    }
}

TEST(LogEnginePatient, CtgSamplesMakeOneRowPerSecondAndGapsStayEmpty) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    l.update("CTG_FHR", 130.0f);  // before the first clock: ignored
    EXPECT_EQ(l.p->currentFhr, LE_NO_SAMPLE);
    for (int clock = 8; clock <= 12; ++clock) {
        l.update("CTG_CLK", float(clock));
        l.update("CTG_FHR", float(140 + clock - 8));
        l.update("CTG_MHR", 90.0f);
        l.update("CTG_UA", 12.0f);
    }
    l.update("CTG_CLK", 20.0f);  // quarters 13 to 19 missed: second 4 never opens
    {
        std::lock_guard<std::mutex> hold(l.p->ctgLock);
        ASSERT_EQ(l.p->ctgRows.size(), 2u);
        const LECtgRow& second2 = l.p->ctgRows[0];
        EXPECT_EQ(second2.second, 2);
        EXPECT_EQ(Bytes(second2.fhr, second2.fhr + 4), (Bytes{140, 141, 142, 143}));
        EXPECT_EQ(Bytes(second2.mhr, second2.mhr + 4), (Bytes{90, 90, 90, 90}));
        const LECtgRow& second3 = l.p->ctgRows[1];
        EXPECT_EQ(second3.second, 3);
        EXPECT_EQ(Bytes(second3.fhr, second3.fhr + 4), (Bytes{144, 0xFF, 0xFF, 0xFF}));
    }
    EXPECT_EQ(l.p->ctgRow.second, 5);
    EXPECT_EQ(l.p->ctgRow.fhr[0], 144);  // the last FHR stands for the new quarter

    std::lock_guard<std::recursive_mutex> hold(l.t.manager()->lock);
    ASSERT_NE(processLEPMPatientCTGTracings(l.t.manager()), -1);
    ORVAArray* list = &l.t.manager()->ctgList;
    ASSERT_EQ(list->count, 2);
    const auto* row = orvaArrayAt<LogCtgSample>(list, 0);
    EXPECT_EQ(row->word0, 2);
    EXPECT_EQ(row->word1, 0x8C8D8E8Fu);  // the first quarter in the top byte
    EXPECT_EQ(row->word2, 0x5A5A5A5Au);
    EXPECT_EQ(row->flags, 12);
    EXPECT_TRUE(l.p->ctgRows.empty());
}

TEST(LogEnginePatient, VitalSignRowsWithoutAValueAboveZeroAreNotWritten) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    l.update("CTG_VSCLK", 4.0f);  // appends the initial row (clock 0, the current values: all 0)
    l.update("CTG_VSSYS", 118.0f);
    l.update("CTG_VSDIA", 76.0f);
    l.update("CTG_VSPULSE", 70.0f);
    l.update("CTG_VSCLK", 8.0f);  // appends the row of clock 4
    for (const char* name : {"CTG_VSSYS", "CTG_VSDIA", "CTG_VSMEAN", "CTG_VSSPO2", "CTG_VSPULSE", "CTG_VSPROBE"})
        l.update(name, 0.0f);
    l.update("CTG_CLK", 40.0f);  // a CTG clock past the vital signs' one closes their row (all 0)
    EXPECT_EQ(l.p->vsRow.clock, -1);

    std::lock_guard<std::recursive_mutex> hold(l.t.manager()->lock);
    ASSERT_NE(processLEPMPatientCTGVitalSigns(l.t.manager()), -1);
    ORVAArray* list = &l.t.manager()->vsList;
    ASSERT_EQ(list->count, 1);
    const auto* row = orvaArrayAt<LogCtgVitalSigns>(list, 0);
    // {clock, diastolic, systolic, mean, spo2, pulse, probe}
    EXPECT_EQ(std::vector<int32_t>(row->words, row->words + 7), (std::vector<int32_t>{4, 76, 118, 0, 0, 70, 0}));
}

TEST(LogEnginePatient, NeckTractionGivesTenForcesPerSecond) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    l.update("NECKT_FORCE", 99.0f);  // before the first clock: ignored
    EXPECT_EQ(l.p->currentForce, LE_NO_SAMPLE);
    for (int index = 0; index < 10; ++index) {
        l.update("NECKT_CLOCK", float(index));
        if (index != 3) l.update("NECKT_FORCE", float(10 * index));
    }
    l.update("NECKT_CLOCK", 10.0f);
    std::lock_guard<std::recursive_mutex> hold(l.t.manager()->lock);
    ASSERT_NE(processLEPMPatientNeckTractions(l.t.manager()), -1);
    ORVAArray* list = &l.t.manager()->ntList;
    ASSERT_EQ(list->count, 1);
    const auto* row = orvaArrayAt<LogNeckTractionSample>(list, 0);
    EXPECT_EQ(row->word0, 0);
    // Index 3 got no force of its own: the last one stands for it.
    EXPECT_EQ(Bytes(row->bytes, row->bytes + 10), (Bytes{0, 10, 20, 20, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(l.p->ntRow.force[0], 90);
}

TEST(LogEnginePatient, PhysiologyIsWrittenOncePerIntervalOfPatientTime) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    ORVALogEnginePatient* m = l.t.manager();
    const int32_t hr = l.t.idOf("HRPM");
    const int32_t hrRow = findLogEngineDataIdentifier("HRPM")->index;
    ASSERT_GE(hr, 0);
    auto hrWritten = [&] {
        const auto* pair = static_cast<const uint8_t*>(m->physiologyList.get(&m->physiologyList, hrRow));
        float v;
        std::memcpy(&v, pair, 4);
        return v;
    };
    struct Step {
        float patientTime;
        float hr;
        float markAfter;
        float written;  // HR in the list after the round
    };
    // Time 0: written at once, mark 0. Below the interval: nothing. Far beyond: one record per
    // round until the mark has caught up.
    const std::vector<Step> steps = {
        {0.0f, 72.0f, 0.0f, 72.0f},       {4999.0f, 73.0f, 0.0f, 72.0f},    {5000.0f, 74.0f, 5000.0f, 74.0f},
        {20000.0f, 75.0f, 10000.0f, 75.0f}, {20000.0f, 76.0f, 15000.0f, 76.0f}, {20000.0f, 77.0f, 20000.0f, 77.0f},
        {20000.0f, 78.0f, 20000.0f, 77.0f},
    };
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    for (const Step& s : steps) {
        l.update("PATIENT_TIME", s.patientTime);
        l.p->values[hr].store(s.hr);
        processLEPMPatientDataLog(m);
        EXPECT_EQ(l.p->nextPhysiologyMark, s.markAfter) << s.patientTime << " " << s.hr;
        ASSERT_EQ(m->physiologyList.count, LOG_ENGINE_IDENTIFIER_COUNT);
        EXPECT_EQ(hrWritten(), s.written) << s.patientTime << " " << s.hr;
    }
}

TEST(LogEnginePatient, RowsOfAFailedWriteAreCountedAsLost) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    for (int clock = 0; clock <= 8; ++clock) l.update("CTG_CLK", float(clock));  // rows of seconds 0 and 1
    ASSERT_EQ(setLogEngineSourceId(l.t.engine, 0x12345), 0);  // a source without registration data
    std::lock_guard<std::recursive_mutex> hold(l.t.manager()->lock);
    EXPECT_EQ(processLEPMPatientCTGTracings(l.t.manager()), -1);
    EXPECT_EQ(l.t.manager()->lostRecords.load(), 2);
    EXPECT_TRUE(l.p->ctgRows.empty());  // emptied before the write, as before
}

TEST(LogEnginePatient, SessionTimeIsCountedOnlyWhilePatientsAreLogged) {
    static std::vector<float> written;
    written.clear();
    TestEngine t;
    ORVALogEnginePatient* m = t.manager();
    m->writeUsage = [](const char* category, const char* item, float value, int) {
        if (std::string(category) == "ACTIVITY" && std::string(item) == "SCE_TOTAL_TIME") written.push_back(value);
        return 0;
    };
    m->usageMarkMs = 0;
    EXPECT_FALSE(logEnginePatientUsageStep(m, 120000));  // idle: the mark follows the clock
    EXPECT_EQ(m->usageMarkMs, 120000);
    {
        std::lock_guard<std::recursive_mutex> hold(m->lock);
        ASSERT_EQ(addLogEnginePatient(m, kPatient), 0);
    }
    EXPECT_FALSE(logEnginePatientUsageStep(m, 180000));  // exactly a minute: not yet
    EXPECT_TRUE(logEnginePatientUsageStep(m, 180020));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NEAR(written[0], 60020.0 / 3600000.0, 1e-6);
    EXPECT_EQ(m->usageMarkMs, 180020);
}

TEST(LogEnginePatient, TheWorkerWritesTheBufferedRows) {
    LoggedPatient l;
    ASSERT_NE(l.p, nullptr);
    static std::atomic<int> started{0};
    started = 0;
    l.t.manager()->writeUsage = [](const char*, const char*, float value, int) {
        if (value == 0.0f) started.fetch_add(1);
        return 0;
    };
    for (int index = 0; index <= 10; ++index) l.update("NECKT_CLOCK", float(index));
    ASSERT_EQ(startLogEnginePatientManager(l.t.manager(), nullptr), 0);
    ASSERT_EQ(startLogEnginePatientManager(l.t.manager(), nullptr), 0);  // running already
    bool emptied = false;
    for (int i = 0; i < 1000 && !emptied; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> hold(l.p->ntLock);
        emptied = l.p->ntRows.empty();
    }
    EXPECT_TRUE(emptied);
    EXPECT_EQ(stopLogEnginePatientManager(l.t.manager()), 0);
    EXPECT_EQ(started.load(), 1);
}

// Waits for `done` with a generous deadline (the machine is shared): true when it came.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// With no patient logged the worker sleeps until one is added: the added patient wakes it and its
// rows are written. The stop ends the worker whether it sleeps for a patient or between rounds.
TEST(LogEnginePatient, AnAddedPatientWakesTheIdleWorkerAndTheStopEndsIt) {
    static std::atomic<int> started{0};
    started = 0;
    for (const bool withPatient : {false, true}) {
        SCOPED_TRACE(withPatient ? "a patient logged" : "no patient");
        auto owned = std::make_unique<TestEngine>();
        TestEngine& t = *owned;
        ORVALogEnginePatient* m = t.manager();
        m->writeUsage = [](const char*, const char*, float value, int) {
            if (value == 0.0f) started.fetch_add(1);
            return 0;
        };
        const int before = started.load();
        ASSERT_EQ(startLogEnginePatientManager(m, nullptr), 0);
        ASSERT_TRUE(eventually([&] { return started.load() > before; }));  // in its loop now
        if (withPatient) {
            LEPatient* p = nullptr;
            {
                std::lock_guard<std::recursive_mutex> hold(m->lock);
                ASSERT_EQ(addLogEnginePatient(m, kPatient), 0);
                p = findLEPatient(m, kPatient);
            }
            ASSERT_NE(p, nullptr);
            for (int index = 0; index <= 10; ++index) {
                onLogEngineVariableUpdate(t.engine, kPatient, t.idOf("NECKT_CLOCK"), 0, float(index));
            }
            EXPECT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> hold(p->ntLock);
                return p->ntRows.empty();
            })) << "the rows were not written";
        }
        // The stop is made on another thread, so a stop that fails to wake the worker shows as a
        // missed deadline, not as a hung test.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper([m, done] {
            stopLogEnginePatientManager(m);
            done->store(true);
        });
        const bool ended = eventually([&] { return done->load(); });
        EXPECT_TRUE(ended) << "the stop did not end the worker";
        if (ended) {
            stopper.join();
        } else {
            stopper.detach();
            (void)owned.release();  // not released under a worker that never ends
            return;
        }
    }
}

}  // namespace

}  // namespace log_engine_patient_test
