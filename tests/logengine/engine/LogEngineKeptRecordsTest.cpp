// Event records of a started patient that arrive before the core service's first PATIENT_TIME
// update of its session (through the private database server). The time comes every 120 ms, so
// a scenario opened, or a variable overridden, within that first period met a patient time of 0
// and its row was dropped. The events are replayed here in that order, with no thread running:
// the records are kept with the patient and written once its time is heard.
#include "CSLog.h"
#include "DbTestSupport.h"
#include "LogCapture.h"
#include "LogEngineTestSupport.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

namespace log_engine_kept_records_test {

using namespace logtest;

namespace {

// {class, code within the class} of a published record.
std::pair<int32_t, int32_t> classAndCode(const Bytes& m) {
    return m.size() < 12 ? std::pair<int32_t, int32_t>{-1, -1} : std::pair<int32_t, int32_t>{m[1], m[10] | m[11] << 8};
}

Bytes nameField(const std::string& name) {
    Bytes out(name.begin(), name.end());
    out.resize(32, 0);
    return out;
}

TEST_F(DbServerTest, EventRowsOfAStartedPatientBeforeItsFirstTimeAreWrittenOnceTheTimeIsHeard) {
    enum Then { TIME_HEARD, TIME_HEARD_AS_ZERO, PATIENT_STOPPED, NOT_STARTED };
    struct Case {
        const char* what;
        Then then;
        bool kept;     // the two records wait with the patient
        bool written;  // and their rows land once the worker's step runs
    };
    const Case cases[] = {
        {"the first time arrives", TIME_HEARD, true, true},
        // A patient whose time is really 0 has not run: its rows stay unlogged, as before.
        {"the first time is 0", TIME_HEARD_AS_ZERO, true, false},
        // A patient stopped before its time came: nothing is left behind once its open
        // scenario's close has come.
        {"the patient is stopped first", PATIENT_STOPPED, true, false},
        // A patient that is not logged, nor listed by the core service, keeps nothing: at a time of
        // 0 its rows are dropped.
        {"the patient was never started", NOT_STARTED, false, false},
    };
    constexpr uint32_t scenarioId = 4242;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    const AddressBlock simulationEngine{{0x11000005u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x11000009u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    const std::string columns =
        "CONCAT_WS('|', code, source_id, IFNULL(c4, '<NULL>'), IFNULL(c5, '<NULL>'), value_b, value_a)";
    for (const Case& c : cases) {
        TestEngine t;
        EventSender sender;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        const std::string where = "ref = '" + std::to_string(patient) + "' AND id > " + before + " AND code IN ('" +
                                  std::to_string(0x20000002) + "', '" + std::to_string(0x2000010) + "')";
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(" + columns + " ORDER BY id SEPARATOR ';') FROM log_message WHERE " +
                            where);
        };

        if (c.then != NOT_STARTED) send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        // The scenario's open and the override its first state makes, before any time update.
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 30, words({patient, 2, 1}) + word(bits(0.5f)) + nameField("CO"),
             simulationEngine);
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), c.kept ? 2 : 0) << c.what;
        EXPECT_EQ(rows(), "<NULL>") << c.what << ": written before the patient's time was heard";

        switch (c.then) {
            case TIME_HEARD:
            case TIME_HEARD_AS_ZERO:
                ASSERT_EQ(
                    onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, 2000.0f), 0);
                ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0,
                                                    c.then == TIME_HEARD ? 108.0f : 0.0f),
                          0);
                break;
            case PATIENT_STOPPED:
                send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
                // Its scenario is still open: the patient waits for the scenario's close, its
                // records (the stop's with them) kept, nothing written.
                writeLEKeptRecords(t.manager());
                EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 3) << c.what;
                EXPECT_EQ(rows(), "<NULL>") << c.what;
                send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
                break;
            case NOT_STARTED:
                break;
        }
        // The worker's step, here on the test's thread.
        writeLEKeptRecords(t.manager());
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0) << c.what;
        // The rows as they are written at a known time: in the order of their events, their
        // values as given, stamped with the patient's times once heard.
        const std::string expected = std::to_string(0x20000002) + "|3|1|" + std::to_string(scenarioId) +
                                     "|108.000000|2000.000000;" + std::to_string(0x2000010) +
                                     "|4|0.500000|CO|108.000000|2000.000000";
        EXPECT_EQ(rows(), c.written ? expected : "<NULL>") << c.what;
    }
}

// A patient's event rows are written in the order of their events: a scenario started, and the
// patient paused, while its open waits for the patient's first time go behind the open, and the
// first event after the time is heard writes what waited before itself.
TEST_F(DbServerTest, EventRowsOfAPatientThatKeepsRecordsWaitBehindThemInEventOrder) {
    TestEngine t;
    EventSender sender;
    const uint32_t patient = static_cast<uint32_t>(uniqueId());
    const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload, const AddressBlock& from) {
        return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
    };
    const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
    auto rows = [&] {
        return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b) ORDER BY id SEPARATOR ';') FROM "
                        "log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before);
    };

    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
    const std::string started = rows();  // the patient's start, written before anything is kept
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4242, scenario, patient, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 257, words({scenario, 1}), scenarioEngine);
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 275, words({patient, 1, 1}), core);
    EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 3);
    EXPECT_EQ(rows(), started) << "a later event's row went before the open's";

    ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 108.0f), 0);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 258, words({scenario, 1, 1}), scenarioEngine);
    EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0);
    const auto row = [](int32_t code) { return std::to_string(code) + "|108.000000"; };
    EXPECT_EQ(rows(), started + ";" + row(0x20000002) + ";" + row(0x20000101) + ";" + row(0x2000003) + ";" +
                          row(0x20000102));
}

// A training case opens its scenarios before it starts its patient: the open of a patient the
// core service lists but the log engine does not log yet waits for the patient's start, and its
// time; the rows after it wait behind it. A patient stopped without starting has its open written
// at its time, 0, and the rows that waited behind it after it; nothing is dropped.
TEST_F(DbServerTest, AScenarioOpenedBeforeItsPatientStartsIsLoggedOnceThePatientRuns) {
    enum Then { STARTS, STOPS };
    struct Case {
        const char* what;
        Then then;
        const char* expected;  // codes in id order, each with its patient time; %s the scenario id
    };
    const Case cases[] = {
        {"the patient starts and runs", STARTS, "536870914|1|4242|108;536871169|1|4242|108;33554434|1||108"},
        // It never ran: its open is written at its time, 0, before the rows that waited behind it.
        {"the patient stops first", STOPS, "536870914|1|4242|0;536871169|1|4242|0;33554437|1||0"},
    };
    constexpr uint32_t scenarioId = 4242;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine t;
        EventSender sender;
        LogCapture log;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, c4, IFNULL(c5, ''), ROUND(value_b)) ORDER BY id "
                            "SEPARATOR ';') FROM log_message WHERE ref = '" + std::to_string(patient) +
                            "' AND id > " + before);
        };
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            LEGSPatientEntry listed{};
            listed.coreServicePart = int32_t(patient & 0xFFFF0000u);
            listed.patientId = int32_t(patient);
            listed.reference = INT_MAX;
            t.core.patients.push_back(listed);
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);  // listed
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 257, words({scenario, 1}), scenarioEngine);
        EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patient)), 2);
        EXPECT_EQ(rows(), "<NULL>");

        if (c.then == STARTS) {
            send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
            EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patient)), 0);
            EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 3);
            EXPECT_EQ(rows(), "<NULL>");
            ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 108.0f), 0);
            writeLEKeptRecords(t.manager());
        } else {
            send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        }
        EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patient)), 0);
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0);
        EXPECT_EQ(rows(), c.expected);
        EXPECT_EQ(log.count("event record(s) of patient " + com_kelmo::csHexId(uint32_t(patient)) +
                            " dropped: they waited for its time, and it stopped before it started"),
                  0);
    }
}

// What is kept for patients that have not started is bounded: LE_KEPT_RECORD_LIMIT opens a
// patient and LE_PENDING_PATIENT_LIMIT patients; past either the open is dropped, with one
// WARNING however many follow. A patient the core service does not list keeps nothing.
TEST_F(DbServerTest, RecordsKeptForPatientsThatHaveNotStartedAreBounded) {
    TestEngine t;
    EventSender sender;
    LogCapture log;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    const uint32_t first = static_cast<uint32_t>(uniqueId()) & 0xFFFF00u;
    std::vector<uint32_t> patients;
    {
        std::lock_guard<std::mutex> hold(t.core.lock);
        for (int32_t i = 0; i <= LE_PENDING_PATIENT_LIMIT; ++i) {
            LEGSPatientEntry listed{};
            listed.patientId = int32_t(first + uint32_t(i));
            listed.reference = INT_MAX;
            t.core.patients.push_back(listed);
            patients.push_back(first + uint32_t(i));
        }
    }
    auto open = [&](uint32_t patient, uint32_t scenario) {
        return dispatch(t, sender.message(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4242, scenario, patient, 1}),
                                          scenarioEngine));
    };
    dispatch(t, sender.message(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patients[0], 0x7FFFFFFF, 1}), core));
    for (int32_t i = 0; i <= LE_KEPT_RECORD_LIMIT; ++i) open(patients[0], 0x00050000u | uint32_t(i));
    EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patients[0])), LE_KEPT_RECORD_LIMIT);
    for (size_t i = 1; i < patients.size(); ++i) open(patients[i], 0x00060000u | uint32_t(i));
    for (size_t i = 1; i + 1 < patients.size(); ++i)
        EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patients[i])), 1) << i;
    EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patients.back())), 0);
    EXPECT_EQ(log.count("no more are kept for patients that have not started"), 1);
    // Not listed: nothing kept.
    open(first + 0xFFu, 0x00070001u);
    EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(first + 0xFFu)), 0);
}

// A burst of requests within a patient's first time period (its first PATIENT_TIME update comes
// LE_TIME_PERIOD_US after its session opened) sends it more records than it keeps until its time
// is heard. Once it keeps LE_KEPT_RECORD_LIMIT, the next record asks the core service for the
// patient's time: a patient that runs has one, and every row of the burst is written at it, none
// dropped. One that has not run (its time is 0) has its rows past the limit dropped: the first
// drop is said at once and how many there were once its time is heard, or at its stop.
TEST_F(DbServerTest, ABurstWithinAPatientsFirstTimePeriodLosesNoRowOfAPatientThatRuns) {
    enum Then { TIME_ARRIVES, STOPS };
    struct Case {
        const char* what;
        float timeWhenAsked;  // the session's PATIENT_TIME when the burst fills what it keeps
        Then then;
    };
    const Case cases[] = {
        {"the patient runs", 40.0f, TIME_ARRIVES},
        {"the patient runs, and stops", 40.0f, STOPS},
        {"the patient has not run yet", 0.0f, TIME_ARRIVES},
        {"the patient never runs", 0.0f, STOPS},
    };
    constexpr int32_t kPast = 20;  // records of the burst past what the patient keeps
    constexpr int32_t kBurst = LE_KEPT_RECORD_LIMIT + kPast;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock simulationEngine{{0x11000005u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x11000009u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        TestEngine t;
        EventSender sender;
        LogCapture log;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        // The burst's overrides, each with a value of its own, and the time each was written at.
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', c4, value_b) ORDER BY id SEPARATOR ';') FROM "
                            "log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before +
                            " AND code = '" + std::to_string(0x2000010) + "'");
        };
        auto expected = [](int32_t count, float time) {
            std::string text;
            char row[64];
            for (int32_t n = 0; n < count; ++n) {
                std::snprintf(row, sizeof row, "%s%.6f|%.6f", n == 0 ? "" : ";", 0.5 + n, double(time));
                text += row;
            }
            return count == 0 ? std::string("<NULL>") : text;
        };
        const std::string dropLine = "event records of patient " + com_kelmo::csHexId(patient) + " dropped";
        const std::string countLine =
            "LE " + std::to_string(kPast) + " event record(s) of patient " + com_kelmo::csHexId(patient) + " dropped in all";

        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.currentValues["PATIENT_TIME"] = c.timeWhenAsked;
            t.core.currentValues["PATIENT_SYSTEMTIME"] = 2000.0f + c.timeWhenAsked;
            if (c.then == STOPS) t.core.stoppedTimes[{int32_t(patient), 1}] = {2000.0f + c.timeWhenAsked, c.timeWhenAsked};
        }
        for (int32_t n = 0; n < kBurst; ++n) {
            send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 30,
                 words({patient, 2, 1}) + word(bits(0.5f + float(n))) + nameField("CO"), simulationEngine);
        }
        const bool runs = c.timeWhenAsked > 0.0f;
        if (runs) {
            EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0) << c.what;
            EXPECT_EQ(rows(), expected(kBurst, c.timeWhenAsked)) << c.what << ": the burst's rows at the time asked for";
            EXPECT_FALSE(log.contains(dropLine)) << c.what;
        } else {
            EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), LE_KEPT_RECORD_LIMIT) << c.what;
            EXPECT_EQ(rows(), "<NULL>") << c.what;
            EXPECT_EQ(log.count(dropLine), 1) << c.what << ": the first drop is said at once, once";
            EXPECT_FALSE(log.contains(countLine)) << c.what << ": counted before the drops are over";
        }
        if (c.then == TIME_ARRIVES) {
            ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 108.0f), 0);
        } else {
            send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        }
        writeLEKeptRecords(t.manager());
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0) << c.what;
        // A patient that never ran has its kept overrides unwritten at its stop: the rule of a
        // time of 0 (nothing is lost, it had no other time).
        const int32_t written = runs ? kBurst : c.then == TIME_ARRIVES ? LE_KEPT_RECORD_LIMIT : 0;
        EXPECT_EQ(rows(), expected(written, runs ? c.timeWhenAsked : 108.0f)) << c.what;
        EXPECT_EQ(log.count(countLine), runs ? 0 : 1) << c.what << ": the drops past the limit, counted";
    }
}

// The running engine: the events come through its receive thread, the time from the test's
// thread (as from the core service's), and the patient worker writes what was kept.
TEST_F(DbServerTest, TheRunningEngineWritesAKeptScenarioOpenOnceThePatientTimeArrives) {
    TestEngine t;
    EventSender sender;
    ASSERT_EQ(startORVALogEngine(t.engine), 0);
    const uint32_t patient = static_cast<uint32_t>(uniqueId());
    const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    auto deliver = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                       const AddressBlock& from) {
        Bytes message = sender.message(protocol, eventClass, code, payload, from);
        ORVADataXBarMessage m{nullptr, message.data(), int32_t(message.size())};
        return writeORVAPhyChannel(&t.engine->endpoint, 0, &m) > 0;
    };
    // Up to a minute: the worker and the database server share a loaded machine.
    auto eventually = [](auto done) {
        for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    const std::string where =
        "ref = '" + std::to_string(patient) + "' AND code = '" + std::to_string(0x20000002) + "'";

    ASSERT_TRUE(deliver(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), logBuiltinAddress(0)));
    ASSERT_TRUE(deliver(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4242, scenario, patient, 1}), scenarioEngine));
    ASSERT_TRUE(eventually([&] { return countLEKeptRecords(t.manager(), int32_t(patient)) == 1; }));
    auto count = [&] { return queryOne("SELECT COUNT(*) FROM log_message WHERE " + where); };
    EXPECT_EQ(count(), "0");
    ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 240.0f), 0);
    EXPECT_TRUE(eventually([&] { return count() == "1"; }));
    EXPECT_EQ(queryOne("SELECT CONCAT_WS('|', c4, c5, value_b) FROM log_message WHERE " + where), "1|4242|240.000000");
    EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0);
}

// A patient stopped within its first time period has run all the same: its session has a time
// that no update has carried yet. Its kept rows and its stop are written at the time it had when
// it stopped. One whose time is still 0 at its stop never ran: its opens are written at that
// time, 0, as a never-started patient's are; only one whose stop the core service does not know
// loses them.
TEST_F(DbServerTest, APatientStoppedBeforeItsFirstTimeUpdateHasItsRowsAtItsTimeAtTheStop) {
    struct Case {
        const char* what;
        float timeAtStop;  // the session's PATIENT_TIME when the stop comes
        bool stopKept;     // the core service kept the times of its stop
        bool written;
    };
    const Case cases[] = {
        {"it ran 60 ms", 60.0f, true, true},
        {"it ran 1 ms", 1.0f, false, true},
        {"it never ran", 0.0f, true, true},
        {"it never ran, its stop unknown", 0.0f, false, false},
    };
    constexpr uint32_t scenarioId = 4343;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        TestEngine t;
        EventSender sender;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b, value_a) ORDER BY id SEPARATOR ';') "
                            "FROM log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before +
                            " AND code IN ('" + std::to_string(0x20000002) + "', '" + std::to_string(0x2000005) + "')");
        };
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
        ASSERT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 1) << c.what;
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.currentValues["PATIENT_TIME"] = c.timeAtStop;
            t.core.currentValues["PATIENT_SYSTEMTIME"] = 2000.0f + c.timeAtStop;
            if (c.stopKept) t.core.stoppedTimes[{int32_t(patient), 1}] = {2000.0f + c.timeAtStop, c.timeAtStop};
        }
        // No update has come: the stop, then its open scenario's close.
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
        writeLEKeptRecords(t.manager());
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0) << c.what;
        char time[64];
        // A patient that never ran has both its times at 0, as its stop row has.
        std::snprintf(time, sizeof time, "|%.6f|%.6f", c.timeAtStop, c.timeAtStop > 0.0f ? 2000.0f + c.timeAtStop : 0.0f);
        const std::string expected =
            std::to_string(0x20000002) + time + ";" + std::to_string(0x2000005) + time;
        EXPECT_EQ(rows(), c.written ? expected : std::to_string(0x2000005) + "|0.000000|0.000000") << c.what;
    }
}

// The engine hears a patient's events after they happened: behind with them, it may hear a start
// only once the patient has stopped and the core service has destroyed it (no session opens), or
// a stop once the patient is gone (its session answers nothing). A patient that ran has its rows
// at the time the core service kept from its stop all the same; one that stopped at time 0 never
// ran, and has its scenario's open at that time, 0, as a never-started patient has; one whose
// stop the core service does not know loses it.
TEST_F(DbServerTest, APatientHeardOnlyAfterItIsGoneHasItsRowsAtTheTimeItStoppedAt) {
    struct Case {
        const char* what;
        bool sessionOpens;  // false: the start is heard after the stop
        bool knownStop;     // the core service kept the patient's times at its stop
        float stoppedAt;    // PATIENT_TIME at the stop
        bool written;
    };
    const Case cases[] = {
        {"start heard after the stop, it ran 360 ms", false, true, 360.0f, true},
        {"start heard after the stop, it ran 1 ms", false, true, 1.0f, true},
        {"stop heard once it was gone, it ran 60 ms", true, true, 60.0f, true},
        {"start heard after the stop, at time 0", false, true, 0.0f, true},
        {"start heard after the stop, no stop known", false, false, 360.0f, false},
        {"stop heard once it was gone, no stop known", true, false, 60.0f, false},
    };
    constexpr uint32_t scenarioId = 4344;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        TestEngine t;
        EventSender sender;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b, value_a) ORDER BY id SEPARATOR ';') "
                            "FROM log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before +
                            " AND code IN ('" + std::to_string(0x20000002) + "', '" + std::to_string(0x2000005) + "')");
        };
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.refuseSessions = !c.sessionOpens;
            if (c.knownStop) t.core.stoppedTimes[{int32_t(patient), 1}] = {2000.0f + c.stoppedAt, c.stoppedAt};
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
        {
            // Gone by the time its stop is heard: its session answers nothing.
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.failSubscriptions = true;
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
        writeLEKeptRecords(t.manager());
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0) << c.what;
        char time[64];
        // A patient that never ran has both its times at 0, as its stop row has.
        std::snprintf(time, sizeof time, "|%.6f|%.6f", c.stoppedAt, c.stoppedAt > 0.0f ? 2000.0f + c.stoppedAt : 0.0f);
        const std::string expected = std::to_string(0x20000002) + time + ";" + std::to_string(0x2000005) + time;
        EXPECT_EQ(rows(), c.written ? expected : std::to_string(0x2000005) + "|0.000000|0.000000") << c.what;
    }
}

// The patient's last time update before its stop may still be on its way when the stop is heard:
// the stop's rows carry the time the core service kept from the stop, and an older update that
// comes after the stop moves none of the rows that follow (its scenario's close).
TEST_F(DbServerTest, AStoppedPatientsEndRowsCarryTheTimeItStoppedAtNotAnOlderUpdate) {
    constexpr uint32_t scenarioId = 4345;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    TestEngine t;
    EventSender sender;
    const uint32_t patient = static_cast<uint32_t>(uniqueId());
    const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
    auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                    const AddressBlock& from) { return dispatch(t, sender.message(protocol, eventClass, code, payload, from)); };
    const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
    auto heard = [&](float time) {
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, 2000.0f + time), 0);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, time), 0);
    };
    heard(3708.0f);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
    {
        std::lock_guard<std::mutex> hold(t.core.lock);
        t.core.stoppedTimes[{int32_t(patient), 1}] = {6116.0f, 4116.0f};
    }
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
    heard(3828.0f);  // sent before the stop, come after it
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
    writeLEKeptRecords(t.manager());
    const std::string rows = queryOne(
        "SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b, value_a) ORDER BY id SEPARATOR ';') FROM log_message "
        "WHERE ref = '" + std::to_string(patient) + "' AND id > " + before + " AND code IN ('" +
        std::to_string(0x20000002) + "', '" + std::to_string(0x2000005) + "', '" + std::to_string(0x2000000A) + "')");
    EXPECT_EQ(rows, std::to_string(0x20000002) + "|3708.000000|5708.000000;" + std::to_string(0x2000005) +
                        "|4116.000000|6116.000000;" + std::to_string(0x2000000A) + "|4116.000000|6116.000000");
}

// One patient id taken again at once: a patient started, a scenario opened on it before its first
// time update, stopped before its first step (the core service kept its stop at time 0), and a new
// patient under the id opened and started while the scenario engine still owes that scenario's
// close. The engine hears the events in either order of the close and the new patient's. Each
// life has its own rows in the order of the log: the first life's open, stop and close at its
// time, 0 (it never ran; nothing is dropped, no WARNING), then the new life's start and its own
// open at its own time.
TEST_F(DbServerTest, EachLifeOfAnIdTakenAgainAtOnceHasItsOwnRowsTheFirstNeverHavingRun) {
    struct Case {
        const char* what;
        bool closeBeforeNewLife;  // the old scenario's close is heard before the new patient's events
    };
    const Case cases[] = {
        {"the close is heard before the new patient", true},
        {"the new patient is heard before the close", false},
    };
    constexpr uint32_t scenarioId = 4545;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine t;
        EventSender sender;
        LogCapture log;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t oldScenario = 0x00050100u | (patient & 0xFF) << 8;
        const uint32_t newScenario = oldScenario + 1;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b, value_a) ORDER BY id SEPARATOR ';') "
                            "FROM log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before);
        };
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            LEGSPatientEntry listed{};
            listed.coreServicePart = int32_t(patient & 0xFFFF0000u);
            listed.patientId = int32_t(patient);
            listed.reference = INT_MAX;
            t.core.patients.push_back(listed);
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, oldScenario, patient, 1}), scenarioEngine);
        {
            // The first life stops before its first step: the core service keeps its times.
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.stoppedTimes[{int32_t(patient), 1}] = {2000.0f, 0.0f};
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        const auto close = [&] { send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({oldScenario, 1}), scenarioEngine); };
        if (c.closeBeforeNewLife) close();
        // The new patient under the id: opened (its row at time 0 is not logged), started, its
        // own scenario opened before its first time update.
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        if (!c.closeBeforeNewLife) close();
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, newScenario, patient, 1}), scenarioEngine);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, 2500.0f), 0);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 108.0f), 0);
        writeLEKeptRecords(t.manager());
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0);

        const std::string zero = "|0.000000|0.000000;";
        const std::string expected = std::to_string(0x2000002) + zero + std::to_string(0x20000002) + zero +
                                     std::to_string(0x2000005) + zero +
                                     std::to_string(0x2000000A) + zero + std::to_string(0x2000002) + zero +
                                     std::to_string(0x20000002) + "|108.000000|2500.000000";
        EXPECT_EQ(rows(), expected);
        EXPECT_EQ(log.count("event record(s) of patient " + com_kelmo::csHexId(patient) + " dropped"), 0);
    }
}

// The id taken twice more while its first life still owes a scenario's close: the second life is
// held behind that close, stops before its first step (its start heard before its stop, or only
// after it), and a third patient takes the id before the close comes. The second life's rows are
// not written when its record ends: they follow the first life's close, and the third life's
// start follows them.
TEST_F(DbServerTest, ALifeHeldBehindAnEarlierOnesRowsKeepsItsPlaceWhenTheIdIsTakenAgain) {
    for (const bool startHeardAfterStop : {false, true}) {
        SCOPED_TRACE(startHeardAfterStop ? "the second start is heard after its stop" : "the second life is heard in order");
        TestEngine t;
        EventSender sender;
        LogCapture log;
        constexpr uint32_t scenarioId = 4646;
        const AddressBlock core = logBuiltinAddress(0);
        const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) { return dispatch(t, sender.message(protocol, eventClass, code, payload, from)); };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b) ORDER BY id SEPARATOR ';') "
                            "FROM log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before);
        };
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            LEGSPatientEntry listed{};
            listed.coreServicePart = int32_t(patient & 0xFFFF0000u);
            listed.patientId = int32_t(patient);
            listed.reference = INT_MAX;
            t.core.patients.push_back(listed);
        }
        // The first life runs to 360 ms with a scenario open, and stops.
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, 2000.0f), 0);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 360.0f), 0);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        // The second: opened, started (held behind the first life's close), stopped at time 0.
        const auto secondStops = [&] {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.stoppedTimes[{int32_t(patient), 2}] = {2500.0f, 0.0f};
        };
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);
        if (startHeardAfterStop) secondStops();
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        EXPECT_TRUE(isLEPatientHeld(t.manager(), int32_t(patient)));
        if (!startHeardAfterStop) secondStops();
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        // The third takes the id; then the first life's close comes.
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
        writeLEKeptRecords(t.manager());

        const auto row = [](int32_t code, const char* time) { return std::to_string(code) + "|" + time; };
        const std::string expected = row(0x2000002, "0.000000") + ";" + row(0x20000002, "360.000000") + ";" +
                                     row(0x2000005, "360.000000") + ";" + row(0x2000000A, "360.000000") + ";" +
                                     row(0x2000002, "0.000000") + ";" + row(0x2000005, "0.000000") + ";" +
                                     row(0x2000002, "0.000000");
        EXPECT_EQ(rows(), expected);
        EXPECT_EQ(log.count("event record(s) of patient " + com_kelmo::csHexId(patient) + " dropped"), 0);
    }
}

// A scenario opened at the moment of its patient's stop: the scenario engine accepted the open
// before it saw the stop and reports it after the core service's stop, when the patient had no
// scenario listed and its record went at once. The open is that life's: its row and its close
// row are written at the time the life ended (also when it never ran: at 0), and no row is lost.
TEST_F(DbServerTest, AnOpenHeardAfterItsPatientsStopIsThatLifesRowAtItsEndTime) {
    for (const float ranTo : {240.0f, 0.0f}) {
        SCOPED_TRACE(ranTo > 0.0f ? "the patient ran" : "the patient never ran");
        TestEngine t;
        EventSender sender;
        LogCapture log;
        constexpr uint32_t scenarioId = 4747;
        const AddressBlock core = logBuiltinAddress(0);
        const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) { return dispatch(t, sender.message(protocol, eventClass, code, payload, from)); };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b) ORDER BY id SEPARATOR ';') "
                            "FROM log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before);
        };
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        if (ranTo > 0.0f) {
            ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, 2000.0f), 0);
            ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, ranTo), 0);
        }
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.stoppedTimes[{int32_t(patient), 1}] = {2000.0f, ranTo};
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        EXPECT_EQ(countLogEnginePatients(t.manager()), 0);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
        writeLEKeptRecords(t.manager());

        char at[32];
        std::snprintf(at, sizeof at, "|%.6f", ranTo);
        const std::string expected = std::to_string(0x2000002) + "|0.000000;" + std::to_string(0x2000005) + at + ";" +
                                     std::to_string(0x20000002) + at + ";" + std::to_string(0x2000000A) + at;
        EXPECT_EQ(rows(), expected);
    }
}

// A life with a running scenario is stopped; the scenario engine sends that scenario's stop and
// close (the rows the ended life owes) only after the id's next lives have come, in these orders.
// Every row of a life comes before any row of the next life of the id, each at a time of its own
// life, and nothing is dropped: a next life whose data session is refused (the core service was
// stopping it) or that is stopped before it starts is held behind the owed rows all the same,
// by its id when no record logs it.
// A patient that takes the id of a stopped one whose scenario still owes its stop and close is
// held behind those rows: its values record too, which the worker's round would write at once.
// The followers of both lives (one sequence of deliveries) get the earlier life's owed rows, then
// the new life's start row, then its values record: each row in the order it is written.
TEST_F(DbServerTest, AHeldLifesValuesRecordFollowsItsStartRowBehindTheEarlierLifesOwedRows) {
    TestEngine t;
    EventSender sender;
    const uint32_t patient = static_cast<uint32_t>(uniqueId());
    const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload, const AddressBlock& from) {
        return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
    };
    uint32_t followers = 0;
    auto follow = [&] {
        const AddressBlock client = clientAddress(0x03000041u + followers++);
        const int32_t data[2] = {8, 7};
        const LogClassSubscriber entry{registerLogSubscriber(t.registry(), LOG_NO_ID, &client, data), client};
        for (int32_t c : {1, 2, 32}) subscribeLogPatientClass(t.registry(), &entry, int32_t(patient), c);
    };
    auto round = [&] {
        std::lock_guard<std::recursive_mutex> hold(t.manager()->lock);
        processLEPMPatientDataLog(t.manager());
    };
    auto time = [&](float system, float patientTime) {
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, system), 0);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, patientTime), 0);
    };
    follow();
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
    time(2000.0f, 360.0f);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4848, scenario, patient, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 257, words({scenario, 1}), scenarioEngine);
    round();
    {
        std::lock_guard<std::mutex> hold(t.core.lock);
        t.core.stoppedTimes[{int32_t(patient), 1}] = {2360.0f, 360.0f};
    }
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
    // The new patient opens, is followed, starts and runs while the scenario's end is on its way.
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);
    follow();
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
    ASSERT_TRUE(isLEPatientHeld(t.manager(), int32_t(patient)));
    time(2400.0f, 40.0f);
    round();
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({scenario, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
    EXPECT_FALSE(isLEPatientHeld(t.manager(), int32_t(patient)));
    round();

    std::vector<int32_t> delivered;
    {
        std::lock_guard<std::mutex> hold(t.core.lock);
        for (const Delivery& d : t.core.deliveries) {
            const auto [logClass, code] = classAndCode(d.message);
            delivered.push_back(logClass << 24 | code);
        }
    }
    const std::vector<int32_t> expected = {0x2000002,  0x20000002, 0x20000101, 0x1000001, 0x2000005,
                                           0x20000105, 0x2000000A, 0x2000002,  0x1000001};
    EXPECT_EQ(delivered, expected);
}

// Every kind of row the worker writes for a patient (the engine's own list of them, which is the
// generator's list of patient-data records) waits while its life is held behind an earlier
// life's owed rows: nothing of it reaches its table or the followers during the hold. When the
// hold goes it comes after the earlier life's rows and the new life's start row, with the data
// of the round that made it (the values record with the values of that round, not those of the
// first round after the hold).
TEST_F(DbServerTest, EveryKindOfPatientRowOfAHeldLifeWaitsAndFollowsTheEarlierLifesOwedRows) {
    // The log codes of the generator's patient-data records are the worker's row kinds.
    std::set<int32_t> encoded, listed;
    for (int32_t code = 0; code <= 0xFF; ++code)
        if (findLogEncoder(LOG_CLASS_PATIENT_DATA, code) != nullptr) encoded.insert(LOG_CLASS_PATIENT_DATA << 24 | code);
    for (const LEPatientRowKind& kind : LE_PATIENT_ROW_KINDS) listed.insert(kind.code);
    EXPECT_EQ(listed, encoded);

    // How each kind gets a row to write, while the held life runs at 40 ms; its table; and the
    // row it must give there.
    struct Feed {
        std::string table;
        std::string columns;
        std::function<void(TestEngine&, int32_t)> feed;
        std::string row;
    };
    auto update = [](TestEngine& t, int32_t patient, const char* name, float value) {
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, patient, t.idOf(name), 0, value), 0) << name;
    };
    auto sessionValue = [](TestEngine& t, int32_t patient, const char* name, float value) {
        std::shared_lock<std::shared_mutex> read(t.manager()->patientsLock);
        LEPatient* p = findLEPatient(t.manager(), patient);
        ASSERT_TRUE(p != nullptr && p->values != nullptr && t.idOf(name) >= 0 && t.idOf(name) < p->valueCount) << name;
        p->values[t.idOf(name)].store(value);
    };
    const std::map<int32_t, Feed> feeds = {
        {0x1000001,
         {"log_parameter", "CONCAT_WS('|', v0, SUBSTRING_INDEX(SUBSTRING_INDEX(vals, ',', 20), ',', -1))",
          [&](TestEngine& t, int32_t patient) {
              sessionValue(t, patient, "PATIENT_TIME", 40.0f);
              sessionValue(t, patient, "HRPM", 72.0f);
          },
          "40.00|72.0000"}},
        {0x1000002,
         {"log_ctg", "CONCAT_WS('|', w0, w1)",
          [&](TestEngine& t, int32_t patient) {
              for (int clock = 0; clock <= 4; ++clock) {
                  update(t, patient, "CTG_CLK", float(clock));
                  update(t, patient, "CTG_FHR", 140.0f);
              }
          },
          "0|" + std::to_string(0x8C8C8C8Cu)}},
        {0x1000003,
         {"log_ctg_vital", "CONCAT_WS('|', clk, sys_p)",
          [&](TestEngine& t, int32_t patient) {
              update(t, patient, "CTG_VSCLK", 4.0f);
              update(t, patient, "CTG_VSSYS", 118.0f);
              update(t, patient, "CTG_VSCLK", 8.0f);
          },
          "4|118"}},
        {0x1000004,
         {"log_neck_traction", "CONCAT_WS('|', w0, bytes)",
          [&](TestEngine& t, int32_t patient) {
              for (int index = 0; index <= 10; ++index) {
                  update(t, patient, "NECKT_CLOCK", float(index));
                  update(t, patient, "NECKT_FORCE", 20.0f);
              }
          },
          "0|14141414141414141414"}},
    };
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const LEPatientRowKind& kind : LE_PATIENT_ROW_KINDS)
    for (const bool stopsHeld : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + (stopsHeld ? ", the held life stops before the owed rows come" : ""));
        auto fed = feeds.find(kind.code);
        ASSERT_NE(fed, feeds.end()) << "a row kind this test cannot make a row of";
        const Feed& f = fed->second;
        TestEngine t;
        EventSender sender;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) { return dispatch(t, sender.message(protocol, eventClass, code, payload, from)); };
        uint32_t followers = 0;
        auto follow = [&] {
            const AddressBlock client = clientAddress(0x03000051u + followers++);
            const int32_t data[2] = {8, 7};
            const LogClassSubscriber entry{registerLogSubscriber(t.registry(), LOG_NO_ID, &client, data), client};
            for (int32_t c : {1, 2, 32}) subscribeLogPatientClass(t.registry(), &entry, int32_t(patient), c);
        };
        auto round = [&] {
            std::lock_guard<std::recursive_mutex> hold(t.manager()->lock);
            EXPECT_EQ(kind.round(t.manager()), 0);
        };
        auto time = [&](float system, float patientTime) {
            update(t, int32_t(patient), "PATIENT_SYSTEMTIME", system);
            update(t, int32_t(patient), "PATIENT_TIME", patientTime);
        };
        auto delivered = [&] {
            std::vector<int32_t> codes;
            std::lock_guard<std::mutex> hold(t.core.lock);
            for (const Delivery& d : t.core.deliveries) {
                const auto [logClass, code] = classAndCode(d.message);
                codes.push_back(logClass << 24 | code);
            }
            return codes;
        };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM " + f.table);
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(" + f.columns + " ORDER BY id SEPARATOR ';') FROM " + f.table +
                            " WHERE ref = '" + std::to_string(patient) + "' AND id > " + before);
        };

        // The first life runs with a scenario started, and stops with the scenario's end owed.
        follow();
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        time(2000.0f, 360.0f);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4848, scenario, patient, 1}), scenarioEngine);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 257, words({scenario, 1}), scenarioEngine);
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.stoppedTimes[{int32_t(patient), 1}] = {2360.0f, 360.0f};
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        // The new patient opens, is followed, starts and runs; the worker's round finds its row.
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);
        follow();
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        ASSERT_TRUE(isLEPatientHeld(t.manager(), int32_t(patient)));
        time(2400.0f, 40.0f);
        f.feed(t, int32_t(patient));
        round();
        EXPECT_EQ(rows(), "<NULL>") << "written during the hold";
        for (int32_t code : delivered()) EXPECT_NE(code >> 24, LOG_CLASS_PATIENT_DATA) << "published during the hold";
        // The life runs on before the owed rows come: its values are no longer those of the round.
        time(2500.0f, 140.0f);
        sessionValue(t, int32_t(patient), "PATIENT_TIME", 140.0f);
        sessionValue(t, int32_t(patient), "HRPM", 90.0f);
        if (stopsHeld) {
            // Its record goes; what it kept, the round's record with it, waits on with the id.
            send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
            EXPECT_EQ(rows(), "<NULL>") << "written at the held life's stop";
        }
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({scenario, 1}), scenarioEngine);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
        EXPECT_FALSE(isLEPatientHeld(t.manager(), int32_t(patient)));
        round();
        writeLEKeptRecords(t.manager());

        EXPECT_EQ(rows(), f.row);
        std::vector<int32_t> expected = {0x2000002,  0x20000002, 0x20000101, 0x2000005,
                                         0x20000105, 0x2000000A, 0x2000002,  kind.code};
        if (stopsHeld) expected.push_back(0x2000005);
        EXPECT_EQ(delivered(), expected);
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0);
        EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patient)), 0);
    }
}

TEST_F(DbServerTest, EveryRowOfALifeComesBeforeTheNextLivesOfItsIdWhateverOrderTheyAreHeardIn) {
    enum Step {
        OPEN,               // a new patient takes the id (273)
        START,              // it starts (274)
        START_SESSIONLESS,  // it starts; its data session is refused: the core service is stopping it
        STOP_AT_ZERO,       // it stops before its first step (the core service keeps its times, 0)
        STOP_UNSTARTED,     // it stops without having started
        LATE_SCENARIO,      // its own scenario's open, accepted before its stop, and that scenario's close
        OWED,               // the first life's scenario stop and close
        OTHER_OPEN,         // another scenario's open under the id, by the scenario engine
        OTHER_CLOSE,        // and its close
        TIME,               // the running life's first time update, 108 ms
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // The rows after the first life's (start, open, scenario start, stop, scenario stop,
        // close), each "code|patient time".
        std::vector<std::string> after;
    };
    const std::string start = std::to_string(0x2000002) + "|0.000000";
    const std::string stop = std::to_string(0x2000005) + "|0.000000";
    const Case cases[] = {
        {"two lives at once, the first without a session", {OPEN, START_SESSIONLESS, STOP_AT_ZERO, OPEN, START, OWED},
         {start, stop, start}},
        {"two lives at once, both without a session",
         {OPEN, START_SESSIONLESS, STOP_AT_ZERO, OPEN, START_SESSIONLESS, STOP_AT_ZERO, OWED},
         {start, stop, start, stop}},
        {"the owed rows come between a sessionless life's start and its stop",
         {OPEN, START_SESSIONLESS, OWED, STOP_AT_ZERO, OPEN, START}, {start, stop, start}},
        {"a life opened and stopped without a start, then the id started again",
         {OPEN, STOP_UNSTARTED, OPEN, START, OWED}, {stop, start}},
        {"a life opened and stopped without a start, the owed rows last", {OPEN, STOP_UNSTARTED, OWED}, {stop}},
        {"a life stopped without a start whose scenario's open is heard after its stop",
         {OPEN, STOP_UNSTARTED, LATE_SCENARIO, OWED},
         {stop, std::to_string(0x20000002) + "|0.000000", std::to_string(0x2000000A) + "|0.000000"}},
        // Held by its record, which it hands on to the next life at that life's open.
        {"two lives at once, the first with its session", {OPEN, START, STOP_AT_ZERO, OPEN, START, OWED},
         {start, stop, start}},
        // A scenario open heard after the next patient's open of the id cannot be told from one
        // made for that patient before its start (a training case's): it is the new life's, at
        // its time, as a training case's open is (before its start row, which takes that time).
        {"a scenario open heard after the next patient's open", {OPEN, OTHER_OPEN, OTHER_CLOSE, START, OWED, TIME},
         {std::to_string(0x20000002) + "|108.000000", std::to_string(0x2000000A) + "|108.000000",
          std::to_string(0x2000002) + "|108.000000"}},
        {"a scenario open heard after the next patient's start", {OPEN, START, OTHER_OPEN, OTHER_CLOSE, OWED, TIME},
         {start, std::to_string(0x20000002) + "|108.000000", std::to_string(0x2000000A) + "|108.000000"}},
    };
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine t;
        EventSender sender;
        LogCapture log;
        const uint32_t patient = static_cast<uint32_t>(uniqueId());
        const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) { return dispatch(t, sender.message(protocol, eventClass, code, payload, from)); };
        const std::string before = queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message");
        auto rows = [&] {
            return queryOne("SELECT GROUP_CONCAT(CONCAT_WS('|', code, value_b) ORDER BY id SEPARATOR ';') "
                            "FROM log_message WHERE ref = '" + std::to_string(patient) + "' AND id > " + before);
        };
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            LEGSPatientEntry listed{};
            listed.coreServicePart = int32_t(patient & 0xFFFF0000u);
            listed.patientId = int32_t(patient);
            listed.reference = INT_MAX;
            t.core.patients.push_back(listed);
        }
        // Each life has a log follower of its own, subscribed before its first row: the first
        // one now, each later one at its open. Their deliveries are one sequence.
        uint32_t followers = 0;
        auto follow = [&] {
            const AddressBlock client = clientAddress(0x03000031u + followers++);
            const int32_t data[2] = {8, 7};
            const LogClassSubscriber entry{registerLogSubscriber(t.registry(), LOG_NO_ID, &client, data), client};
            for (int32_t c : {2, 32}) subscribeLogPatientClass(t.registry(), &entry, int32_t(patient), c);
        };
        follow();
        // The first life runs to 360 ms with a scenario started, and stops.
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0, 2000.0f), 0);
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 360.0f), 0);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4848, scenario, patient, 1}), scenarioEngine);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 257, words({scenario, 1}), scenarioEngine);
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.stoppedTimes[{int32_t(patient), 1}] = {2360.0f, 360.0f};
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
        uint32_t lives = 1;
        for (Step step : c.steps) {
            switch (step) {
                case OPEN:
                    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({patient, 0x7FFFFFFF, 1}), core);
                    follow();
                    break;
                case START:
                case START_SESSIONLESS: {
                    {
                        std::lock_guard<std::mutex> hold(t.core.lock);
                        t.core.refuseSessions = step == START_SESSIONLESS;
                    }
                    ++lives;
                    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
                    std::lock_guard<std::mutex> hold(t.core.lock);
                    t.core.refuseSessions = false;
                    break;
                }
                case STOP_AT_ZERO: {
                    {
                        std::lock_guard<std::mutex> hold(t.core.lock);
                        t.core.stoppedTimes[{int32_t(patient), lives}] = {2500.0f, 0.0f};
                    }
                    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
                    break;
                }
                case STOP_UNSTARTED:
                    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
                    break;
                case LATE_SCENARIO:
                    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4849, scenario + 1, patient, 1}), scenarioEngine);
                    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario + 1, 1}), scenarioEngine);
                    break;
                case OTHER_OPEN:
                    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 4850, scenario + 2, patient, 1}), scenarioEngine);
                    break;
                case OTHER_CLOSE:
                    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario + 2, 1}), scenarioEngine);
                    break;
                case TIME:
                    ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_SYSTEMTIME"), 0,
                                                        2108.0f), 0);
                    ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 108.0f),
                              0);
                    break;
                case OWED:
                    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({scenario, 1}), scenarioEngine);
                    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
                    break;
            }
        }
        writeLEKeptRecords(t.manager());

        const auto row = [](int32_t code) { return std::to_string(code) + "|360.000000"; };
        std::string expected = start + ";" + row(0x20000002) + ";" + row(0x20000101) + ";" + row(0x2000005) + ";" +
                               row(0x20000105) + ";" + row(0x2000000A);
        for (const std::string& r : c.after) expected += ";" + r;
        EXPECT_EQ(rows(), expected);
        // The followers got every row as it was written: in the table's order.
        std::string delivered;
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            for (const Delivery& d : t.core.deliveries) {
                const auto [logClass, code] = classAndCode(d.message);
                delivered += (delivered.empty() ? "" : ";") + std::to_string(logClass << 24 | code);
            }
        }
        EXPECT_EQ(delivered, queryOne("SELECT GROUP_CONCAT(code ORDER BY id SEPARATOR ';') FROM log_message WHERE ref = '" +
                                      std::to_string(patient) + "' AND id > " + before));
        EXPECT_EQ(countLEPendingRecords(t.manager(), int32_t(patient)), 0);
        EXPECT_EQ(countLEKeptRecords(t.manager(), int32_t(patient)), 0);
        EXPECT_EQ(log.count("event record(s) of patient " + com_kelmo::csHexId(patient) + " dropped"), 0);
        EXPECT_EQ(log.count("LE event records of patient " + com_kelmo::csHexId(patient) + " dropped"), 0);
    }
}

}  // namespace

}  // namespace log_engine_kept_records_test
