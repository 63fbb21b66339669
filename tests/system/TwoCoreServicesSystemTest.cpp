// Core services together: two Pellamar processes on one multicast group (loopback, a group address
// derived from the first port base), an instructor on core service B working with a patient of
// core service A (its values, changes and ramps; its unsubscribe passed on to A; a change before
// any subscription; many first subscribers at once; the mirror's end when A stops the patient or
// dies, told to B's subscribers and to the instructor tool's watch); and, in one
// process, the core service's own simulator and the scenario engine's events reaching an
// application that subscribed them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace two_core_services_system_test {

using namespace std::chrono_literals;

namespace {

constexpr auto kStartup = 180s;
constexpr auto kAnswer = 30s;
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of the development database
constexpr int32_t kScenario = 90;             // a stored scenario of the Valdo database
constexpr int32_t kSimulatorAttached = 17;
// A peer that stops announcing is forgotten after 8 housekeeping passes of 2 s; the bound adds two
// passes (an announcement just missed, the pass that forgets) and room for a loaded machine.
constexpr auto kForgetting = 8 * 2s + 2 * 2s + 8s;
constexpr int kExitPatientStopped = 5;  // the instructor tool's watch: the patient stopped

// The instructor tool run to its end, but never past `limit` (a watch runs until its patient
// stops): killed then, with status 137.
systemtest::ToolRun runToolWithin(int32_t base, const std::string& arguments, const std::string& tag, int limit) {
    const std::string stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
    const std::string command = "timeout -s KILL " + std::to_string(limit) + " " + INSTRUCTOR_PROGRAM +
                                " --portbase " + std::to_string(base) + systemtest::timeoutUnlessGiven(arguments, 30) + arguments + " >" + stem +
                                ".out 2>" + stem + ".err";
    systemtest::ToolRun r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = systemtest::slurp(stem + ".out");
    r.err = systemtest::slurp(stem + ".err");
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());
    return r;
}

bool isStopOf(const instructor::AppMessage& m, int32_t patient) {
    int32_t id = 0;
    return m.protocol == 1 && m.category == 3 && m.code == 276 && m.integer(0, &id) && id == patient;
}

std::string groupFor(int32_t base, int last) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + "." + std::to_string(last);
}

std::string hex(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

void requireDatabase() {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
}

// A patient opened from the resting profile and started on the core service behind `client`.
int32_t startedPatient(instructor::InstructorClient& client) {
    auto id = client.openFromProfile(kRestingAdultProfile, kAnswer);
    if (!id || *id == instructor::NO_ID) return instructor::NO_ID;
    auto started = client.start(*id, kAnswer);
    return started && *started == 1 ? *id : instructor::NO_ID;
}

// The first update of `handle` for `patient` that arrives, waiting up to `limit`.
std::optional<float> nextUpdate(instructor::InstructorClient& c, int32_t patient, int32_t handle,
                                std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = c.waitFor([](const instructor::AppMessage& x) { return x.protocol == 1 && x.category == 2 && x.code == 8; },
                           5s);
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) return std::nullopt;
        for (const auto& u : list)
            if (u.patientId == patient && u.handle == handle) return u.value;
    }
    return std::nullopt;
}

// A control subscription (code 7) of one variable: {patient, 1, {period, name[32]}}; the handle
// of its answer 263 {patient, count, {handle, period, value, name[32]}...}.
std::optional<int32_t> controlHandle(instructor::InstructorClient& c, int32_t patient, const std::string& name) {
    std::vector<uint8_t> body = instructor::wordsBody({patient, 1, 120000});
    char field[32] = {};
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), sizeof field - 1));
    body.insert(body.end(), field, field + sizeof field);
    if (!c.send(2, 7, body)) return std::nullopt;
    auto reply = c.waitFor(
        [patient](const instructor::AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 263 && m.integer(0, &id) && id == patient;
        },
        kAnswer);
    int32_t count = 0, handle = -1;
    if (!reply || !reply->integer(4, &count) || count != 1 || !reply->integer(8, &handle)) return std::nullopt;
    return handle;
}

// A change (code 8, mode word 0) of one controlled variable.
bool change(instructor::InstructorClient& c, int32_t patient, int32_t handle, float value) {
    int32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return c.send(2, 8, instructor::wordsBody({patient, 0, 1, handle, bits}));
}

struct TwoCoreServices : ::testing::Test {
    pellamartest::PellamarProcess a, b;
    int32_t baseA = 0, baseB = 0;
    static constexpr int32_t kIdA = 0x29, kIdB = 0x2A;

    void SetUp() override {
        requireDatabase();
        baseA = pellamartest::freePortBase();
        ASSERT_NE(baseA, 0);
        const std::string group = groupFor(baseA, 70);
        ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", std::to_string(kIdA), "-portbase", std::to_string(baseA),
                             "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(a, kStartup));
        baseB = pellamartest::freePortBase();
        ASSERT_NE(baseB, 0);
        ASSERT_NE(baseB, baseA);
        ASSERT_TRUE(b.start({"-simtype", "valdo", "-csid", std::to_string(kIdB), "-portbase", std::to_string(baseB),
                             "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(b, kStartup));
    }

    bool connect(instructor::InstructorClient& c, int32_t base) {
        std::string error;
        const bool ok = c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // B subscribes A's patient until A's announcements have made A known to B (a subscription
    // before that is refused with B's WARNING and no reply); the granted variables.
    std::optional<std::vector<instructor::SubscribedVariable>> subscribeOnB(instructor::InstructorClient& c,
                                                                            int32_t patient,
                                                                            const std::vector<std::string>& names) {
        const auto deadline = std::chrono::steady_clock::now() + kStartup;
        while (std::chrono::steady_clock::now() < deadline) {
            auto granted = c.subscribe(patient, names, 120000, 10s);
            if (granted && !granted->empty()) return granted;
        }
        return std::nullopt;
    }

    // Another started patient of A, subscribed on B until B answers: B then knows A, while the
    // patient under test has no mirror on B yet.
    void makeBKnowA(instructor::InstructorClient& onA) {
        const int32_t probe = startedPatient(onA);
        ASSERT_NE(probe, instructor::NO_ID) << a.output();
        instructor::InstructorClient c;
        ASSERT_TRUE(connect(c, baseB));
        ASSERT_TRUE(subscribeOnB(c, probe, {"HR"})) << "--- A\n" << a.output() << "--- B\n" << b.output();
    }
};

TEST_F(TwoCoreServices, AnInstructorOnBWatchesAPatientOfAUntilAStopsIt) {
    instructor::InstructorClient onA, onB;
    ASSERT_TRUE(connect(onA, baseA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    ASSERT_EQ(patient & 0xFFFF0000, kIdA << 16) << "a patient of A carries A's id";

    ASSERT_TRUE(connect(onB, baseB));
    auto granted = subscribeOnB(onB, patient, {"HR", "MAP"});
    ASSERT_TRUE(granted) << "B never answered the subscription of A's patient\n--- A\n" << a.output() << "--- B\n"
                         << b.output();
    ASSERT_EQ(granted->size(), 2u);
    for (const auto& v : *granted) {
        EXPECT_GE(v.handle, 0) << v.name;
        EXPECT_GT(v.value, 20.0f) << v.name << ": a resting adult's value, as A's patient has it";
        EXPECT_LT(v.value, 200.0f) << v.name;
    }
    // A carries B's mirror through an agent of its core-service service.
    auto hr = nextUpdate(onB, patient, (*granted)[0].handle, 60s);
    ASSERT_TRUE(hr) << "no value of A's patient reached B's instructor\n" << b.output();
    EXPECT_GT(*hr, 20.0f);
    EXPECT_LT(*hr, 200.0f);

    // B changes HR_FACTOR of the patient: A's patient takes the value.
    auto factorOnA = onA.subscribe(patient, {"HR_FACTOR"}, 120000, kAnswer);
    ASSERT_TRUE(factorOnA && factorOnA->size() == 1u) << a.output();
    constexpr float kFactor = 1.625f;
    ASSERT_GT(std::fabs((*factorOnA)[0].value - kFactor), 0.1f) << "the factor starts elsewhere";
    auto control = controlHandle(onB, patient, "HR_FACTOR");
    ASSERT_TRUE(control) << "B did not grant control of A's patient\n--- A\n" << a.output() << "--- B\n" << b.output();
    ASSERT_TRUE(change(onB, patient, *control, kFactor));
    std::optional<float> taken;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!taken && std::chrono::steady_clock::now() < until) {
        auto v = nextUpdate(onA, patient, (*factorOnA)[0].handle, 10s);
        if (v && std::fabs(*v - kFactor) < 1e-3f) taken = v;
    }
    EXPECT_TRUE(taken) << "A's patient did not take B's HR_FACTOR\n--- A\n" << a.output() << "--- B\n" << b.output();

    // A ramp on B (code 18 {patient, mode 0, 1, {handle, value, duration ms}}, as the instructor
    // tool's `ramp` sends it) moves A's patient to its end value.
    constexpr float kRampTo = 0.875f;
    int32_t rampBits = 0;
    std::memcpy(&rampBits, &kRampTo, sizeof rampBits);
    ASSERT_TRUE(onB.send(2, 18, instructor::wordsBody({patient, 0, 1, *control, rampBits, 1500})));
    std::optional<float> ramped;
    const auto rampUntil = std::chrono::steady_clock::now() + 60s;
    while (!ramped && std::chrono::steady_clock::now() < rampUntil) {
        auto v = nextUpdate(onA, patient, (*factorOnA)[0].handle, 10s);
        if (v && std::fabs(*v - kRampTo) < 1e-3f) ramped = v;
    }
    EXPECT_TRUE(ramped) << "A's patient did not follow B's ramp\n--- A\n" << a.output() << "--- B\n" << b.output();

    // B's instructor unsubscribes its variables (code 20 {patient, count, handles}): it was B's
    // last subscriber of the patient, so B gives the variables back to A and A's agent for B
    // stops sending them.
    const size_t beforeUnsubscribeA = a.lines().size();
    const size_t beforeUnsubscribeB = b.lines().size();
    ASSERT_TRUE(onB.send(2, 20, instructor::wordsBody({patient, 2, (*granted)[0].handle, (*granted)[1].handle})));
    EXPECT_TRUE(b.waitForLine("its last subscriber here left, 2 variable(s) given back to its owner", 60s,
                              beforeUnsubscribeB))
        << "B did not tell A that its last subscriber left\n" << b.output();
    EXPECT_TRUE(a.waitForLine("the peer core service that mirrors it no longer subscribes its variables", 60s,
                              beforeUnsubscribeA))
        << "A's agent for B kept its subscriptions\n--- A\n" << a.output() << "--- B\n" << b.output();

    // A stops its patient: A's agent for B goes, and B's mirror with it (B's peer agent is
    // removed and the mirrored patient stopped: "ret 0").
    const size_t fromB = b.lines().size();
    ASSERT_TRUE(onA.subscribeEvents(patient));
    ASSERT_TRUE(onB.subscribeEvents(patient));
    auto stopped = onA.stop(patient, kAnswer);
    ASSERT_TRUE(stopped) << "--- A\n" << a.output() << "--- B\n" << b.output();
    auto removed = b.waitForLine("Core Service session ended", 90s, fromB);
    ASSERT_TRUE(removed) << "B kept the mirror of the stopped patient\n" << b.output();
    EXPECT_NE(b.lines()[*removed].find(" ret 0"), std::string::npos) << b.lines()[*removed];
    // B's application that subscribed the patient's events hears its stop.
    EXPECT_TRUE(onB.waitFor([patient](const instructor::AppMessage& m) { return isStopOf(m, patient); }, 60s))
        << "B's instructor was not told that the patient stopped\n" << b.output();

    // Asked again, B mirrors nothing: A has no such patient any more.
    instructor::InstructorClient late;
    ASSERT_TRUE(connect(late, baseB)) << "B refused a new session after the mirror went\n" << b.output();
    // A refuses it at once, and B answers with the reply of no entry.
    auto lateGranted = late.subscribe(patient, {"HR"}, 120000, 15s);
    ASSERT_TRUE(lateGranted) << "B did not answer the subscription of a patient that A stopped\n" << b.output();
    EXPECT_TRUE(lateGranted->empty()) << "B served a patient that A stopped";
}

// A patient of A that B mirrors (an instructor on B follows it), stopped with the instructor
// tool from A and from B at once, six times: A's stop stops it ("stopped", exit 0); B's is
// refused at once, its tool saying so (exit 1) rather than taking the patient's stop event for
// its own answer, and B says why naming who asked. One stop row each time.
TEST_F(TwoCoreServices, AMirroredPatientStoppedFromAAndBAtOnceIsStoppedOnceAndRefusedOnB) {
    const std::string database = "Quorvane_Valdo";  // where -simtype valdo logs
    constexpr int32_t kStopRow = 0x2000005;         // the log's row of event 276
    instructor::InstructorClient onA, onB;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_TRUE(connect(onB, baseB));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int32_t patient = startedPatient(onA);
        ASSERT_NE(patient, instructor::NO_ID) << a.output();
        ASSERT_TRUE(subscribeOnB(onB, patient, {"HR"})) << "--- A\n" << a.output() << "--- B\n" << b.output();
        const int64_t before = pellamartest::lastRowId(database, "log_message");
        const size_t fromB = b.lines().size();
        systemtest::ToolRun onAStop, onBStop;
        std::thread fromA([&] { onAStop = runToolWithin(baseA, "stop " + hex(patient), "stop-a", 60); });
        std::thread fromBThread([&] { onBStop = runToolWithin(baseB, "stop " + hex(patient), "stop-b", 60); });
        fromA.join();
        fromBThread.join();
        EXPECT_EQ(onAStop.code, 0) << onAStop.err << "\n--- A\n" << a.output();
        EXPECT_NE(onAStop.out.find(" stopped"), std::string::npos) << onAStop.out;
        EXPECT_EQ(onBStop.code, 1) << "B's stop: " << onBStop.out << onBStop.err << "\n--- B\n" << b.output();
        EXPECT_EQ(onBStop.out.find(" stopped"), std::string::npos) << "B's tool took A's stop for its own: "
                                                                   << onBStop.out;
        EXPECT_NE(onBStop.err.find("refused: stop_patient"), std::string::npos) << onBStop.err;
        EXPECT_TRUE(b.waitForLine("stop_patient (2/14): the patient belongs to core service 41 (0x0029)"
                                  ": only its own core service stops it",
                                  kAnswer, fromB))
            << b.output();
        // The one stop row of the patient.
        std::vector<std::vector<std::string>> rows;
        const std::string sql = "SELECT id FROM log_message WHERE id > " + std::to_string(before) + " AND ref = '" +
                                std::to_string(patient) + "' AND code = " + std::to_string(kStopRow);
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (auto r = pellamartest::queryRows(database, sql)) rows = *r;
            if (!rows.empty()) break;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(rows.size(), 1u) << "stop rows of the patient";
    }
}

// Two core services, each running a patient the other mirrors (an instructor on each watching
// the other's), told to stop at the same moment: each stops its own patients and lets its mirrors
// go in order. A mirror whose owner's stop took it away first is no patient that did not stop.
TEST_F(TwoCoreServices, BothStoppedAtOnceEndInOrderWithTheirPatientsAndMirrors) {
    instructor::InstructorClient onA, onB;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_TRUE(connect(onB, baseB));
    std::vector<int32_t> ofA, ofB;
    for (int i = 0; i < 3; ++i) {
        ofA.push_back(startedPatient(onA));
        ASSERT_NE(ofA.back(), instructor::NO_ID) << a.output();
        ofB.push_back(startedPatient(onB));
        ASSERT_NE(ofB.back(), instructor::NO_ID) << b.output();
    }
    instructor::InstructorClient watchOnA, watchOnB;
    ASSERT_TRUE(connect(watchOnA, baseA));
    ASSERT_TRUE(connect(watchOnB, baseB));
    for (int32_t patient : ofB)
        ASSERT_TRUE(subscribeOnB(watchOnA, patient, {"HR"})) << "--- A\n" << a.output() << "--- B\n" << b.output();
    for (int32_t patient : ofA)
        ASSERT_TRUE(subscribeOnB(watchOnB, patient, {"HR"})) << "--- A\n" << a.output() << "--- B\n" << b.output();
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    EXPECT_EQ(a.waitExit(kStartup), 0) << a.output();
    EXPECT_EQ(b.waitExit(kStartup), 0) << b.output();
    for (pellamartest::PellamarProcess* p : {&a, &b}) {
        EXPECT_FALSE(p->waitForLine("did not stop cleanly", 0s)) << p->output();
        EXPECT_TRUE(p->waitForLine("Core Service stopped", 0s)) << p->output();
    }
}

TEST_F(TwoCoreServices, APatientOfACoreServiceNobodyRunsIsRefusedWithAWarning) {
    instructor::InstructorClient onB;
    ASSERT_TRUE(connect(onB, baseB));
    constexpr int32_t kNobody = 0x3C << 16;
    const size_t from = b.lines().size();
    // Answered at once, with no entry (the application does not wait out its time-out), for a
    // subscription and a control subscription alike.
    auto granted = onB.subscribe(kNobody, {"HR"}, 120000, 15s);
    ASSERT_TRUE(granted) << "the subscription was not answered\n" << b.output();
    EXPECT_TRUE(granted->empty());
    char patientText[16];  // as the refusal lines write a patient id
    std::snprintf(patientText, sizeof patientText, "0x%08X", static_cast<uint32_t>(kNobody));
    // The owner is named by its core-service id, as the tool names it: 60 (0x003C).
    const std::string expected = std::string("Patient ") + patientText + " not mirrored: core service 60 (0x003C) is not reachable";
    EXPECT_TRUE(b.waitForLine(expected, kAnswer, from)) << b.output();
    // The refusal says why: the patient could not be mirrored, not that its names were refused.
    EXPECT_TRUE(b.waitForLine("the patient of core service 60 (0x003C) could not be mirrored here", kAnswer, from))
        << b.output();
    EXPECT_FALSE(b.waitForLine("no variable of the list could be subscribed", 0s, from)) << b.output();
    std::vector<uint8_t> body = instructor::wordsBody({kNobody, 1, 120000});
    char field[32] = {};
    std::memcpy(field, "HR_FACTOR", 9);
    body.insert(body.end(), field, field + sizeof field);
    ASSERT_TRUE(onB.send(2, 7, body));
    auto reply = onB.waitFor(
        [](const instructor::AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 263 && m.integer(0, &id) && id == kNobody;
        },
        15s);
    EXPECT_TRUE(reply) << "the control subscription was not answered\n" << b.output();
}

// One period rule on both services: a subscription (2/6) on B of a patient of A is granted the
// period A grants for the same request (the variable's own rate raising a short one, the edges and
// the special words alike), for the variables of the period table.
TEST_F(TwoCoreServices, AMirrorGrantsThePeriodTheOwnerGrants) {
    instructor::InstructorClient onA, onB;
    ASSERT_TRUE(connect(onA, baseA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    ASSERT_TRUE(connect(onB, baseB));
    ASSERT_TRUE(subscribeOnB(onB, patient, {"HR"})) << "--- A\n" << a.output() << "--- B\n" << b.output();
    auto periodOf = [patient](instructor::InstructorClient& c, const std::string& name, int32_t period) {
        auto granted = c.subscribe(patient, {name}, period, kAnswer);
        if (!granted) return -2;
        for (const auto& g : *granted)
            if (g.name == name) return g.period;
        return -1;
    };
    const int32_t periods[] = {0,       1,       11999,    12000,    119999,   120000,   120001,    1200000,
                               5000000, 72000000, 100000000, INT_MAX, -5,       -5000000, INT_MIN};
    for (const char* name : {"HR", "MAP", "SAO2", "RR", "PATIENT_TIME"}) {
        for (int32_t period : periods) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(period));
            const int32_t owner = periodOf(onA, name, period);
            ASSERT_GE(owner, 0) << a.output();
            EXPECT_EQ(periodOf(onB, name, period), owner) << "the mirror grants another period than the owner";
        }
    }
}

// A change on B of a patient of A that no application on B subscribed: B mirrors the patient for
// the control subscription as it would for a subscription, and A's patient takes the value.
TEST_F(TwoCoreServices, ASetOnBBeforeAnyWatchActsOnAsPatient) {
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    auto factor = onA.subscribe(patient, {"HR_FACTOR"}, 120000, kAnswer);
    ASSERT_TRUE(factor && factor->size() == 1u) << a.output();
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));

    const systemtest::ToolRun r = systemtest::runTool(baseB, "set " + hex(patient) + " HR_FACTOR 1.375", "set-first");
    EXPECT_EQ(r.code, 0) << "out: " << r.out << "\nerr: " << r.err << "\n--- A\n" << a.output() << "--- B\n"
                         << b.output();
    EXPECT_NE(r.out.find(" set HR_FACTOR 1.375"), std::string::npos) << r.out;
    std::optional<float> taken;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!taken && std::chrono::steady_clock::now() < until) {
        auto v = nextUpdate(onA, patient, (*factor)[0].handle, 10s);
        if (v && std::fabs(*v - 1.375f) < 1e-3f) taken = v;
    }
    EXPECT_TRUE(taken) << "A's patient did not take the set made on B\n--- A\n" << a.output();
}

// Ten watches started at once on B for a patient of A that B does not mirror yet: one mirror
// serves them all.
TEST_F(TwoCoreServices, TenFirstWatchersOnBAtOnceAreAllServed) {
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));

    constexpr int kWatchers = 10;
    std::vector<systemtest::ToolRun> runs(kWatchers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWatchers; ++i) {
        threads.emplace_back([&, i] {
            runs[static_cast<size_t>(i)] = runToolWithin(baseB, "--csv watch " + hex(patient) + " HR --count 3",
                                                         "first-watch-" + std::to_string(i), 90);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kWatchers; ++i) {
        const systemtest::ToolRun& r = runs[static_cast<size_t>(i)];
        SCOPED_TRACE("watcher " + std::to_string(i));
        EXPECT_EQ(r.code, 0) << "out: " << r.out << "\nerr: " << r.err;
        size_t values = 0;
        for (size_t at = r.out.find(",HR,"); at != std::string::npos; at = r.out.find(",HR,", at + 1)) ++values;
        EXPECT_EQ(values, 3u) << r.out;
    }
    if (HasFailure()) ADD_FAILURE() << "--- A\n" << a.output() << "--- B\n" << b.output();
}

// A dies (SIGKILL): within the time B takes to forget a silent peer, B's mirror goes; B's
// subscriber is told the patient stopped and receives no value after A died (none repeated as
// new), and the instructor tool's watch on B ends with its message and exit status.
TEST_F(TwoCoreServices, BMirrorGoesWhenAFallsSilent) {
    instructor::InstructorClient onA, onB;
    ASSERT_TRUE(connect(onA, baseA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    ASSERT_TRUE(connect(onB, baseB));
    ASSERT_TRUE(onB.subscribeEvents(patient));
    auto granted = subscribeOnB(onB, patient, {"HR"});
    ASSERT_TRUE(granted) << b.output();
    ASSERT_TRUE(nextUpdate(onB, patient, (*granted)[0].handle, 60s)) << b.output();

    // The tool's watch, until the patient's stop ends it; its first value says it is following.
    const std::string tag = "silent-owner-watch";
    const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
    systemtest::ToolRun watch;
    std::thread watcher([&] { watch = runToolWithin(baseB, "--csv watch " + hex(patient) + " HR", tag, 120); });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{watcher};
    const auto following = std::chrono::steady_clock::now() + 60s;
    while (systemtest::slurp(outFile).find(",HR,") == std::string::npos && std::chrono::steady_clock::now() < following)
        std::this_thread::sleep_for(100ms);

    const size_t from = b.lines().size();
    onA.close();
    a.signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.waitExit(60s));
    // What B sends after A died: the updates already on their way, then the stop, then nothing.
    std::optional<std::chrono::steady_clock::time_point> lastValue, stop;
    while (!stop && std::chrono::steady_clock::now() < killed + kForgetting) {
        auto m = onB.next(1s);
        if (!m) continue;
        if (isStopOf(*m, patient)) stop = std::chrono::steady_clock::now();
        std::vector<instructor::VariableUpdate> list;
        if (m->protocol == 1 && m->category == 2 && m->code == 8 && instructor::decodeUpdates(*m, &list)) {
            for (const auto& u : list)
                if (u.patientId == patient) lastValue = std::chrono::steady_clock::now();
        }
    }
    ASSERT_TRUE(stop) << "B's subscriber was not told within " << kForgetting.count()
                      << " s that the patient of the dead core service stopped\n" << b.output();
    EXPECT_TRUE(b.waitForLine("stopped: its owner fell silent", 10s, from)) << b.output();
    // The peer itself is named as the tool names a core service (A runs with -csid 41).
    EXPECT_TRUE(b.waitForLine("Peer core service 41 (0x0029) fell silent and is forgotten", 10s, from)) << b.output();
    if (lastValue) {
        EXPECT_LT(*lastValue - killed, 3s) << "B repeated the dead core service's values as new";
    }
    // Nothing of the patient after its stop.
    auto after = onB.waitFor(
        [patient](const instructor::AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 8 && m.integer(0, &id) && id == patient;
        },
        3s);
    EXPECT_FALSE(after) << "B sent a value of the patient after its stop";

    watcher.join();
    EXPECT_EQ(watch.code, kExitPatientStopped) << "out: " << watch.out << "\nerr: " << watch.err;
    char shown[16];
    std::snprintf(shown, sizeof shown, "0x%08X", static_cast<unsigned>(patient));
    EXPECT_NE(watch.err.find(std::string("patient ") + shown + " stopped"), std::string::npos) << watch.err;
}

// One core service: its simulation engine's simulator is listed, attached to the started patient,
// and an application that subscribed events of kind 3 (application and scenario events) receives
// the scenario engine's events of a scenario another application opens and starts.
TEST(CoreServiceOwnSimulator, ListedAttachedAndScenarioEventsReachSubscribers) {
    requireDatabase();
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    pellamartest::PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                         groupFor(base, 71)}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    instructor::InstructorClient runner, watcher;
    std::string error;
    ASSERT_TRUE(runner.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    ASSERT_TRUE(watcher.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;

    const int32_t patient = startedPatient(runner);
    ASSERT_NE(patient, instructor::NO_ID) << p.output();
    auto simulators = runner.listSimulators(kAnswer);
    ASSERT_TRUE(simulators) << p.output();
    const int32_t own = patient & 0xFFFF0000;
    bool listed = false;
    for (const auto& s : *simulators) {
        if (s.ref != own) continue;
        listed = true;
        EXPECT_EQ(s.status, kSimulatorAttached);
        EXPECT_EQ(s.patientId, patient);
        EXPECT_FALSE(s.name.empty());
    }
    EXPECT_TRUE(listed) << "the core service's own simulator " << hex(own) << " is not listed";

    // Kind 3: application events and scenario events.
    ASSERT_TRUE(watcher.send(1, 32, instructor::wordsBody({3, patient, 0, 0})));
    // The subscription is answered by nothing; a list round trip orders it before the scenario.
    ASSERT_TRUE(watcher.listPatients(kAnswer));
    constexpr int32_t kTag = 0x703;
    auto opened = runner.scenarioOpen(patient, kScenario, kTag, kAnswer);
    ASSERT_TRUE(opened) << p.output();
    int32_t ref = instructor::NO_ID;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_NE(ref, instructor::NO_ID) << p.output();
    auto run = runner.scenarioStart(ref, kAnswer);
    ASSERT_TRUE(run) << p.output();

    auto scenarioEvent = [&](int32_t code) {
        return watcher.waitFor(
            [code](const instructor::AppMessage& m) { return m.protocol == 3 && m.category == 4 && m.code == code; },
            kAnswer);
    };
    EXPECT_TRUE(scenarioEvent(opened->code)) << "the watcher did not receive the scenario's open event\n" << p.output();
    EXPECT_TRUE(scenarioEvent(run->code)) << "the watcher did not receive the scenario's start event\n" << p.output();
}

}  // namespace

}  // namespace two_core_services_system_test
