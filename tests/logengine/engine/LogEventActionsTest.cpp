// The log engine's event actions, driven through its agent tree with messages wrapped as the
// core service delivers them: which log record (class and code) each event gives, and what
// events 274 and 276 do to the patient manager. The records are observed as the generator
// publishes them to a client subscribed to the patient.
#include "LogCapture.h"
#include "LogEngineTestSupport.h"

#include "ORVAApplicationProtocol.h"
#include "ORVALogEventActions.h"
#include "ORVASimulationEvents.h"
#include "ScenarioProtocol.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <sstream>
#include <utility>

namespace log_event_actions_test {

using namespace logtest;

namespace {

constexpr uint32_t kPatient = 0x00050002;
constexpr uint32_t kScenario = 0x00050100;
constexpr uint32_t kScenarioId = 42;

// The core service's own address (the built-in source 0) and the engines' addresses before
// they are normalised.
const AddressBlock kCoreService = logBuiltinAddress(0);
// Scenario events as the running engine sends them: from its gateway registration to whichever
// application sent it the last command, never from the built-in address the log engine keeps for
// it; the log engine names the engine as their source itself.
const AddressBlock kScenarioCommander{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
const AddressBlock kSimulationEngineAgent{{0x11000005u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x11000009u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
// An instructor application's agent in the core service (service type 3) that has not
// registered with the log engine: its events are logged with the core service as the source.
const AddressBlock kApplicationAgent{{0x03000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000002u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
const AddressBlock kStranger{{0x13000001u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x13000001u, 0xFFFFFFFFu, 0xFFFFFFFFu}};

using Record = std::pair<int, int>;  // class, code within the class

// An engine with patient kPatient logged at patient time 1000 and scenario kScenario open on
// it, and a client subscribed to the patient's classes 2, 3, 16 and 32.
struct EventFixture {
    TestEngine t;
    EventSender sender;
    EventFixture() {
        const AddressBlock client = clientAddress(0x03000031);
        const int32_t data[2] = {8, 7};
        const int32_t id = registerLogSubscriber(t.registry(), LOG_NO_ID, &client, data);
        const LogClassSubscriber entry{id, client};
        for (int32_t c : {2, 3, 16, 32}) subscribeLogPatientClass(t.registry(), &entry, kPatient, c);
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({kPatient, 1}));
        onLogEngineVariableUpdate(t.engine, kPatient, t.idOf("PATIENT_TIME"), 0, 1000.0f);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, kScenarioId, kScenario, kPatient, 1}), kScenarioCommander);
        clear();
    }
    int send(uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
             const AddressBlock& from = kCoreService) {
        return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
    }
    void clear() {
        std::lock_guard<std::mutex> hold(t.core.lock);
        t.core.deliveries.clear();
    }
    std::vector<Record> published() {
        std::lock_guard<std::mutex> hold(t.core.lock);
        std::vector<Record> out;
        for (const Delivery& d : t.core.deliveries) {
            if (d.message.size() < 12) continue;
            out.emplace_back(d.message[1], d.message[10] | d.message[11] << 8);  // the header as the generator leaves it
        }
        return out;
    }
};

// Bytes as they stand (no NUL added), a text with its NUL, and a {float, name[32]} entry.
Bytes raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cstr(const std::string& s) { return text(s); }
Bytes named(float value, const char* name) { return word(bits(value)) + raw(name) + Bytes(32 - std::strlen(name), 0); }

TEST(LogEventActions, EachEventGivesItsLogRecord) {
    EventFixture f;
    ASSERT_EQ(countLogEnginePatients(f.t.manager()), 1);
    const uint32_t nan = 0x7FC00000u;
    struct Case {
        const char* what;
        uint8_t protocol;
        uint8_t eventClass;
        uint16_t code;
        Bytes payload;
        AddressBlock from;
        std::vector<Record> expected;
    };
    const uint8_t A = APP_PROTOCOL_ID, E = APP_CATEGORY_EVENT, S = SCE_PROTOCOL_ID, SE = SCE_CLASS_EVENT,
                  M = SIM_PROTOCOL_ID, ME = SIM_CLASS_EVENT;
    const std::vector<Case> cases = {
        {"273 list changed", A, E, 273, words({kPatient, 77, 5}), kCoreService, {{2, 1}}},
        {"274 started", A, E, 274, words({kPatient, 1}), kCoreService, {{2, 2}}},
        {"275 paused", A, E, 275, words({kPatient, 1, 1}), kCoreService, {{2, 3}}},
        {"275 resumed", A, E, 275, words({kPatient, 0, 1}), kCoreService, {{2, 4}}},
        {"275 state 2", A, E, 275, words({kPatient, 2, 1}), kCoreService, {}},
        {"277", A, E, 277, words({kPatient, 1}), kCoreService, {{2, 6}}},
        {"278", A, E, 278, words({kPatient, 1}), kCoreService, {{2, 7}}},
        {"279 speed", A, E, 279, words({kPatient, bits(0.5f), 1}), kCoreService, {{2, 8}}},
        // A refused speed that is not a number is logged like a refused 0 or -1: its failed
        // change's row (the speed itself is written as no value).
        {"279 speed not a number", A, E, 279, words({kPatient, nan, 1}), kCoreService, {{2, 8}}},
        {"279 speed infinite", A, E, 279, words({kPatient, 0x7F800000u, 1}), kCoreService, {{2, 8}}},
        {"279 speed short body", A, E, 279, words({kPatient, nan}), kCoreService, {}},
        {"280 bookmark", A, E, 280, words({kPatient, 6, 3}) + raw("abc"), kCoreService, {{2, 9}}},
        {"281 rewind", A, E, 281, words({kPatient, 6, 3}) + raw("abc"), kCoreService, {{2, 10}}},
        {"26 and 34 share a code: 26", A, E, 26, words({kPatient, 1}), kCoreService, {{2, 11}}},
        {"26 and 34 share a code: 34", A, E, 34, words({kPatient, 9, 3}), kCoreService, {{2, 11}}},
        {"27 heard, not logged", A, E, 27, words({kPatient, 0, 3}) + raw("abc"), kCoreService, {}},
        {"28 heard, not logged", A, E, 28, words({kPatient, 0, 3}) + raw("abc"), kCoreService, {}},
        {"30 wire mode 0", A, E, 30, words({kPatient, 0, 1}) + named(72, "HR"), kSimulationEngineAgent, {{2, 15}}},
        {"30 wire mode 2", A, E, 30, words({kPatient, 2, 1}) + named(72, "HR"), kSimulationEngineAgent, {{2, 16}}},
        {"30 wire mode 3", A, E, 30, words({kPatient, 3, 1}) + named(72, "HR"), kSimulationEngineAgent, {{2, 20}}},
        {"30 wire mode 0x10000", A, E, 30, words({kPatient, 0x10000, 1}) + named(72, "HR"), kSimulationEngineAgent,
         {{2, 15}}},
        {"30 from an unknown source", A, E, 30, words({kPatient, 0, 1}) + named(72, "HR"), kStranger, {}},
        {"274 from an unregistered application", A, E, 274, words({kPatient, 1}), kApplicationAgent, {{2, 2}}},
        {"274 from an unknown source", A, E, 274, words({kPatient, 1}), kStranger, {}},
        {"31 one record per entry", A, E, 31,
         words({kPatient, 0, 2}) + word(bits(1.5f)) + word(500) + raw("CO") + Bytes(30, 0) +
             word(bits(2.5f)) + word(0) + raw("HR") + Bytes(30, 0),
         kSimulationEngineAgent, {{2, 17}, {2, 17}}},
        {"31 wire mode 2", A, E, 31, words({kPatient, 2, 1}) + word(bits(1.5f)) + word(500) + raw(std::string(32, 'x')),
         kSimulationEngineAgent, {{2, 18}}},
        {"31 wire mode 3", A, E, 31, words({kPatient, 3, 1}) + word(bits(1.5f)) + word(500) + raw(std::string(32, 'x')),
         kSimulationEngineAgent, {}},
        {"32 drug given", A, E, 32, words({kPatient, 0, 5, 6}) + cstr("Atropine"), kSimulationEngineAgent, {{3, 1}}},
        {"33 kind 0", A, E, 33, words({kPatient, 0, 9}), kCoreService, {{2, 19}}},
        {"33 kind 1", A, E, 33, words({kPatient, 1, 2}) + raw("xy"), kCoreService, {{2, 19}}},
        {"35 drug reset", A, E, 35, words({kPatient}) + cstr("Heparin"), kSimulationEngineAgent, {{3, 3}}},
        {"48", A, E, 48, words({kPatient, 1, 2}), kCoreService, {{2, 23}}},
        {"49", A, E, 49, words({kPatient}), kCoreService, {{2, 24}}},
        {"50", A, E, 50, words({kPatient, 3}), kCoreService, {{2, 25}}},
        {"272 no action", A, E, 272, words({kPatient}), kCoreService, {}},
        {"282 no action", A, E, 282, words({3, kPatient, 1, 1}) + Bytes(128, 0), kCoreService, {}},
        {"scenario 1 no action", S, SE, 1, words({kScenario, 1, bits(1.0f), bits(2.0f)}), kScenarioCommander, {}},
        {"scenario 11 state change", S, SE, 11,
         words({kScenario, 1, 2, bits(1000.0f), bits(500.0f), 4}) + raw("Idle") + word(3) + raw("Run"),
         kScenarioCommander, {{32, 1}}},
        {"scenario 12 custom variables", S, SE, 12, words({kScenario, 1}) + named(5.0f, "SCORE"), kScenarioCommander,
         {{32, 12}}},
        {"scenario 262 condition by name", S, SE, 262, words({kScenario, 1, 6}) + raw("Sepsis"),
         kScenarioCommander, {{2, 19}}},
        {"scenario 262 condition by id", S, SE, 262, words({kScenario, 0, 7}), kScenarioCommander, {{2, 19}}},
        {"scenario 3 load", S, SE, 3, words({7, kPatient, 1, kScenario + 0x200}), kScenarioCommander, {{32, 2}}},
        {"scenario 10 close", S, SE, 10, words({kScenario, 0}), kScenarioCommander, {{32, 10}}},
        {"scenario 257 start", S, SE, 257, words({kScenario, 1}), kScenarioCommander, {{32, 257}}},
        {"scenario 258 paused", S, SE, 258, words({kScenario, 1, 1}), kScenarioCommander, {{32, 258}}},
        {"scenario 258 resumed", S, SE, 258, words({kScenario, 0, 1}), kScenarioCommander, {{32, 4}}},
        {"scenario 261 stop", S, SE, 261, words({kScenario, 1}), kScenarioCommander, {{32, 261}}},
        {"simulator 2 shock", M, ME, 2, words({0x00050009, kPatient, bits(200.0f)}), kCoreService, {{16, 2}}},
        {"simulator 3", M, ME, 3, words({0x00050009, kPatient, 5}), kCoreService, {{16, 3}}},
        {"simulator 17", M, ME, 17, words({0x00050009, kPatient, 1, 2}), kCoreService, {{16, 17}}},
        {"simulator 17 short", M, ME, 17, words({0x00050009, kPatient, 1}), kCoreService, {}},
        {"simulator 29 CPR report", M, ME, 29, words({0x00050009, kPatient}) + Bytes(140, 0), kCoreService, {{16, 29}}},
    };
    for (const Case& c : cases) {
        f.clear();
        f.send(c.protocol, c.eventClass, c.code, c.payload, c.from);
        EXPECT_EQ(f.published(), c.expected) << c.what;
    }
}

// Whether `b` holds the four bytes of `word` in network order.
bool holdsWord(const Bytes& b, uint32_t word) {
    const uint8_t w[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
    return std::search(b.begin(), b.end(), std::begin(w), std::end(w)) != b.end();
}

// A drug's dose travels in event 32 as a float's bits; the published record carries the dose
// itself as a float, not the float of the integer those bits spell.
TEST(LogEventActions, DrugDoseIsPublishedAsTheFloatGiven) {
    EventFixture f;
    for (float dose : {0.5f, 1.0f, 2.25f, 40.0f}) {
        f.clear();
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 32, words({kPatient, 0, 3, bits(dose)}) + cstr("Adrenaline"),
               kSimulationEngineAgent);
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> hold(f.t.core.lock);
            deliveries = f.t.core.deliveries;
        }
        ASSERT_EQ(deliveries.size(), 1u) << dose;
        EXPECT_TRUE(holdsWord(deliveries[0].message, bits(dose))) << dose;
        EXPECT_FALSE(holdsWord(deliveries[0].message, bits(float(bits(dose))))) << dose;
    }
}

TEST(LogEventActions, PatientTimeZeroKeepsTheChangeRecordsBack) {
    EventFixture f;
    onLogEngineVariableUpdate(f.t.engine, kPatient, f.t.idOf("PATIENT_TIME"), 0, 0.0f);
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 30, words({kPatient, 0, 1}) + named(72, "HR"), kSimulationEngineAgent);
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 30, words({kPatient, 3, 1}) + named(72, "HR"), kSimulationEngineAgent);
    EXPECT_EQ(f.published(), (std::vector<Record>{{2, 20}}));  // only the reset is kept
}

TEST(LogEventActions, StoppedPatientsLeaveTheManagerAndTheirSubscriptions) {
    {
        // No scenario open on the patient: it leaves at once.
        EventFixture f;
        f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);
        f.clear();
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({INT_MAX, 1}));
        EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);  // INT_MAX: the manager is left alone
        EXPECT_FALSE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());

        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
        EXPECT_EQ(f.published(), (std::vector<Record>{{2, 5}}));  // logged before the subscriptions go
        EXPECT_EQ(countLogEnginePatients(f.t.manager()), 0);
        EXPECT_EQ(f.t.core.closedHandles, std::vector<int32_t>{3});
        EXPECT_TRUE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());
    }
    {
        // A scenario still open: the patient (its time and subscriptions) stays until the
        // scenario's close has come, so that the close is logged under it; then it leaves.
        EventFixture f;
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
        EXPECT_EQ(f.published(), (std::vector<Record>{{2, 5}}));
        EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
        EXPECT_TRUE(f.t.core.closedHandles.empty());
        EXPECT_FALSE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());

        f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({kScenario, 2}), kScenarioCommander);
        f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 0}), kScenarioCommander);  // not done yet
        EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
        f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);
        EXPECT_EQ(f.published(), (std::vector<Record>{{2, 5}, {32, 261}, {32, 10}, {32, 10}}));
        EXPECT_EQ(countLogEnginePatients(f.t.manager()), 0);
        EXPECT_EQ(f.t.core.closedHandles, std::vector<int32_t>{3});
        EXPECT_TRUE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());
    }
}

// A stopped patient whose scenario's close never comes: kept (with its time and subscriptions)
// until its wait has run out, then let go by the housekeeper with one WARNING naming the patient
// and the scenario. The housekeeper's step is driven with a clock of the test's choosing.
TEST(LogEventActions, AStoppedPatientWhoseScenarioCloseNeverComesIsLetGoAfterItsWaitWithAWarning) {
    LogCapture log;
    EventFixture f;
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
    // What comes while the patient waits is logged under it, with its time; each stop or close
    // row of its scenarios starts its wait again (the scenario engine is still ending them).
    const auto stoppedBefore = std::chrono::steady_clock::now();
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({kScenario, 2}), kScenarioCommander);
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 0}), kScenarioCommander);  // not done: no close
    const auto stoppedAfter = std::chrono::steady_clock::now();
    const std::vector<Record> cameBefore{{2, 5}, {32, 261}, {32, 10}};
    EXPECT_EQ(f.published(), cameBefore);
    float systemTime = 0.0f, patientTime = 0.0f;
    ASSERT_EQ(f.t.engine->patientTimes(f.t.engine, kPatient, &systemTime, &patientTime), 0);
    EXPECT_EQ(patientTime, 1000.0f);

    // Steps before the wait has run out (measured from the earliest the last row can have come)
    // let nothing go and say nothing.
    const auto wait = std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
    for (auto early : {std::chrono::milliseconds(0), wait / 2, wait - std::chrono::milliseconds(1)}) {
        EXPECT_EQ(expireLEGSEndingPatients(f.t.service, stoppedBefore + early), 0);
    }
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
    EXPECT_TRUE(f.t.core.closedHandles.empty());
    EXPECT_FALSE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());
    EXPECT_EQ(getLEGSScenarioPatientRef(f.t.service, kScenario), int32_t(kPatient));
    EXPECT_EQ(log.count("has sent no end"), 0);

    // Past the wait (from the latest the last row can have come): let go once, with one WARNING
    // naming the patient and its scenario.
    EXPECT_EQ(expireLEGSEndingPatients(f.t.service, stoppedAfter + wait), 1);
    EXPECT_EQ(expireLEGSEndingPatients(f.t.service, stoppedAfter + 3 * wait), 0);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", kPatient);
    std::ostringstream expected;
    expected << "Patient " << id
             << " stopped and the scenario engine has sent no end of its scenarios (" << kScenario << ") for "
             << LEGS_ENDING_PATIENT_WAIT_MS / 1000 << " s";
    EXPECT_EQ(log.count(expected.str()), 1) << "expected a WARNING containing: " << expected.str();
    EXPECT_EQ(log.count("has sent no end"), 1);
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 0);
    EXPECT_EQ(f.t.core.closedHandles, std::vector<int32_t>{3});
    EXPECT_TRUE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());
    EXPECT_EQ(getLEGSScenarioPatientRef(f.t.service, kScenario), INT_MAX);
    // Nothing that had come was taken back or lost by the letting go.
    EXPECT_EQ(f.published(), cameBefore);

    // A close that comes after all is still taken (no patient left to log it under, no crash),
    // and a new start of the same id is a patient of its own again.
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 0);
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({kPatient, 1}));
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
    EXPECT_EQ(expireLEGSEndingPatients(f.t.service, stoppedAfter + 10 * wait), 0);
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
}

// A stopped patient that is started again before its wait runs out is no longer waiting: the
// housekeeper's step leaves it alone.
TEST(LogEventActions, AStoppedPatientStartedAgainIsNotLetGoByTheHousekeeper) {
    LogCapture log;
    EventFixture f;
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({kPatient, 1}));
    const auto later = std::chrono::steady_clock::now() + 3 * std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
    EXPECT_EQ(expireLEGSEndingPatients(f.t.service, later), 0);
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
    EXPECT_FALSE(findLogClassSubscribers(f.t.registry(), kPatient, 2).empty());
    EXPECT_EQ(log.count("has sent no end"), 0);
}

// A stopped patient whose scenarios are still ending, and a new patient that takes its id: the
// old life's record ends (its data session closed, its time with it) and the new patient is
// logged from a session of its own, at its own time; the old scenario's late rows keep the old
// life's time.
TEST(LogEventActions, ANewPatientUnderAStoppedPatientsIdGetsARecordOfItsOwn) {
    EventFixture f;  // kScenario open on kPatient
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
    ASSERT_EQ(countLogEnginePatients(f.t.manager()), 1);  // waiting for its scenario's end
    ASSERT_TRUE(f.t.core.closedHandles.empty());
    float old[2] = {0.0f, 0.0f};
    ASSERT_EQ(f.t.engine->patientTimes(f.t.engine, kPatient, &old[0], &old[1]), 0);
    ASSERT_NE(old[1], 0.0f);

    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({kPatient, 1}));
    EXPECT_EQ(f.t.core.closedHandles, std::vector<int32_t>{3}) << "the old life's session was kept";
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
    float now[2] = {-1.0f, -1.0f};
    ASSERT_EQ(f.t.engine->patientTimes(f.t.engine, kPatient, &now[0], &now[1]), 0);
    EXPECT_NE(now[1], old[1]) << "the new patient is logged at the old patient's time";
    float kept[2] = {0.0f, 0.0f};
    ASSERT_TRUE(getLEGSEndedLifeTimes(f.t.service, kScenario, kept));
    EXPECT_EQ(kept[1], old[1]);
    // The id is taken a second time while the first life's scenario still owes its end: that
    // scenario keeps the first life's time, not the second's stop time.
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
    float second[2] = {-1.0f, -1.0f};
    ASSERT_EQ(f.t.engine->patientTimes(f.t.engine, kPatient, &second[0], &second[1]), 0);
    ASSERT_NE(second[1], old[1]);
    f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({kPatient, 1}));
    ASSERT_TRUE(getLEGSEndedLifeTimes(f.t.service, kScenario, kept));
    EXPECT_EQ(kept[1], old[1]) << "the first life's scenario took the second life's stop time";
    // The old scenario's close ends what it kept.
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);
    EXPECT_FALSE(getLEGSEndedLifeTimes(f.t.service, kScenario, kept));
    EXPECT_EQ(countLogEnginePatients(f.t.manager()), 1);
}

// A new life under the id of a stopped patient whose scenario still owes its end: the new life's
// rows (its start, a bookmark) are written after the old scenario's stop and close rows, whenever
// the new ones came; when those never come, the new life's rows go at the end of the wait, with
// one WARNING naming the patient.
TEST(LogEventActions, ANewLifesRowsFollowEveryRowTheEndedLifeStillOwed) {
    struct Case {
        const char* what;
        bool oldRowsCome;
    };
    for (const Case c : {Case{"the old scenario ends", true}, Case{"the old scenario never ends", false}}) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EventFixture f;  // kScenario open on kPatient, at patient time 1000
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}));
        f.clear();
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({kPatient, 1}));
        const auto startedAfter = std::chrono::steady_clock::now();
        onLogEngineVariableUpdate(f.t.engine, kPatient, f.t.idOf("PATIENT_TIME"), 0, 40.0f);
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 280, words({kPatient, 6, 3}) + raw("abc"));
        // The worker's round writes what waits for a heard time only: not what waits for the old life.
        runLogEnginePatientRound(f.t.manager(), 0);
        EXPECT_TRUE(f.published().empty()) << "a row of the new life came before the old life's end";
        const std::vector<Record> newLife{{2, 2}, {2, 9}};
        if (c.oldRowsCome) {
            f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({kScenario, 2}), kScenarioCommander);
            EXPECT_EQ(f.published(), (std::vector<Record>{{32, 261}}));
            // That row renewed the wait: it runs from the row, not from the new life's start.
            const auto wait = std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
            EXPECT_EQ(expireLEGSHeldLives(f.t.service, startedAfter + wait), 0)
                << "the old life's row did not renew the wait";
            f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);
            EXPECT_EQ(f.published(), (std::vector<Record>{{32, 261}, {32, 10}, {2, 2}, {2, 9}}));
            EXPECT_EQ(log.count("started again"), 0);
        } else {
            const auto wait = std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
            EXPECT_EQ(expireLEGSHeldLives(f.t.service, startedAfter - std::chrono::seconds(1)), 0);
            EXPECT_TRUE(f.published().empty());
            EXPECT_EQ(expireLEGSHeldLives(f.t.service, std::chrono::steady_clock::now() + wait), 1);
            EXPECT_EQ(f.published(), newLife);
            EXPECT_EQ(expireLEGSHeldLives(f.t.service, std::chrono::steady_clock::now() + 3 * wait), 0);
            char id[16];
            std::snprintf(id, sizeof id, "0x%08X", kPatient);
            EXPECT_EQ(log.count(std::string("Patient ") + id + " started again"), 1);
        }
        // From now on the new life's rows are written as they come.
        f.clear();
        f.send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 277, words({kPatient, 1}));
        EXPECT_EQ(f.published(), (std::vector<Record>{{2, 6}}));
    }
}

// A patient opened and never started, a scenario opened on it, then stopped. The scenario
// engine's report of the open (event 2) and the core service's stop (event 276) have different
// senders: the open may be heard before the stop or after it (the engine accepted it before it
// saw the stop). Either way the open's row and its close row reach the patient's follower, the
// open first; the follower stays on the id until the wait for such late opens ends, then only
// for the scenarios still open.
TEST(LogEventActions, ANeverStartedPatientsScenarioOpenReachesItsFollowerOnEitherSideOfTheStop) {
    for (const bool openAfterStop : {false, true}) {
        SCOPED_TRACE(openAfterStop ? "the open is heard after the stop" : "the open is heard before the stop");
        TestEngine t;
        EventSender sender;
        auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload,
                        const AddressBlock& from) {
            return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
        };
        const AddressBlock client = clientAddress(0x03000041);
        const int32_t data[2] = {8, 7};
        const LogClassSubscriber entry{registerLogSubscriber(t.registry(), LOG_NO_ID, &client, data), client};
        for (int32_t c : {2, 32}) subscribeLogPatientClass(t.registry(), &entry, kPatient, c);
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            LEGSPatientEntry listed{};
            listed.coreServicePart = int32_t(kPatient & 0xFFFF0000u);
            listed.patientId = int32_t(kPatient);
            listed.reference = INT_MAX;
            t.core.patients.push_back(listed);
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 273, words({kPatient, 0x7FFFFFFF, 1}), kCoreService);
        const Bytes open = words({1, kScenarioId, kScenario, kPatient, 1});
        if (!openAfterStop) send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, open, kScenarioCommander);
        {
            std::lock_guard<std::mutex> hold(t.core.lock);  // the core service lists it no more
            t.core.patients.clear();
        }
        send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({kPatient, 1}), kCoreService);
        if (openAfterStop) send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, open, kScenarioCommander);
        send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);

        std::vector<Record> reached;
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            for (const Delivery& d : t.core.deliveries) {
                const bool toClient = std::any_of(d.targets.begin(), d.targets.end(),
                                                  [&](const AddressBlock& a) { return logAddressEqual(a, client); });
                if (toClient && d.message.size() >= 12) reached.emplace_back(d.message[1], d.message[10] | d.message[11] << 8);
            }
        }
        const auto openRow = std::find(reached.begin(), reached.end(), Record{32, 2});
        const auto closeRow = std::find(reached.begin(), reached.end(), Record{32, 10});
        EXPECT_EQ(std::count(reached.begin(), reached.end(), Record{32, 2}), 1) << "the open row did not reach the follower";
        EXPECT_EQ(std::count(reached.begin(), reached.end(), Record{32, 10}), 1) << "the close row did not reach the follower";
        EXPECT_EQ(std::count(reached.begin(), reached.end(), Record{2, 5}), 1);
        EXPECT_TRUE(openRow < closeRow) << "the close row came before the open row";

        // The wait for late opens ends at its deadline, not before: then the follower leaves the id.
        const auto now = std::chrono::steady_clock::now();
        const auto wait = std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
        EXPECT_EQ(expireLEGSUnstartedEnds(t.service, now - std::chrono::seconds(1)), 0);
        EXPECT_FALSE(findLogClassSubscribers(t.registry(), kPatient, 32).empty());
        EXPECT_EQ(expireLEGSUnstartedEnds(t.service, now + wait + std::chrono::seconds(1)), 1);
        EXPECT_TRUE(findLogClassSubscribers(t.registry(), kPatient, 32).empty());
        EXPECT_EQ(countLogEnginePatients(t.manager()), 0);
    }
}

TEST(LogEventActions, ScenarioListFollowsOpenAndClose) {
    EventFixture f;
    EXPECT_EQ(getLEGSScenarioId(f.t.service, kScenario), int32_t(kScenarioId));
    EXPECT_EQ(getLEGSScenarioPatientRef(f.t.service, kScenario), int32_t(kPatient));
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 0}), kScenarioCommander);
    EXPECT_EQ(getLEGSScenarioId(f.t.service, kScenario), int32_t(kScenarioId));  // not done: kept
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({kScenario, 1}), kScenarioCommander);
    EXPECT_EQ(getLEGSScenarioId(f.t.service, kScenario), INT_MAX);
    // A failed open adds nothing.
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 43, kScenario + 0x100, kPatient, 0}), kScenarioCommander);
    EXPECT_EQ(getLEGSScenarioId(f.t.service, kScenario + 0x100), INT_MAX);
    // A loaded scenario is listed under its patient (no stored scenario: id 0); a failed load
    // names none.
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 3, words({7, kPatient, 1, kScenario + 0x200}), kScenarioCommander);
    EXPECT_EQ(getLEGSScenarioPatientRef(f.t.service, kScenario + 0x200), int32_t(kPatient));
    EXPECT_EQ(getLEGSScenarioId(f.t.service, kScenario + 0x200), 0);
    f.send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 3, words({8, kPatient, 0, INT_MAX}), kScenarioCommander);
    EXPECT_EQ(getLEGSScenarioPatientRef(f.t.service, INT_MAX), INT_MAX);
}

TEST(LogEventActions, EngineAddressesAreNormalised) {
    struct Case {
        AddressBlock in;
        uint32_t word0, word3;
    };
    const std::vector<Case> cases = {
        {{{0x10000005u, 1, 2, 0x10000007u, 3, 4}}, 0x10000000u, 0x10000000u},
        {{{0x11000005u, 1, 2, 0x110000FFu, 3, 4}}, 0x11000000u, 0x11000000u},
        {{{0x10000005u, 1, 2, 0x11000007u, 3, 4}}, 0x10000005u, 0x11000007u},  // two engines: unchanged
        {{{0x13000005u, 1, 2, 0x13000007u, 3, 4}}, 0x13000005u, 0x13000007u},
    };
    for (const Case& c : cases) {
        AddressBlock a = c.in;
        normaliseEngineAddress(&a);
        EXPECT_EQ(a.word[0], c.word0);
        EXPECT_EQ(a.word[3], c.word3);
        EXPECT_EQ(a.word[1], 1u);
    }
}

}  // namespace

}  // namespace log_event_actions_test
