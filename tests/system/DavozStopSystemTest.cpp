// The end of a patient that has a DAVOZ simulator attached (a running Pellamar, "-simtype wvn",
// against stand-in DAVOZ hosts on a test group of the loopback interface). A stop, a reset, a
// rewind and a pause each end (or keep) the attachment through the same detach an instructor
// asks for, and that detach takes the patient's lock: while the action held it exclusively the
// service aborted ("Resource deadlock avoided"). For every row the service lives and still
// answers, the instructor hears the action's own event (a rewind's after its bookmark), and the
// simulator is detached (its registrar loses the service's connections and the list no longer
// shows it attached) or, where its kind keeps it, stays attached. Last, an orderly end with a
// ZEP simulator attached to a running patient exits 0.
#include "DavozSystemRig.h"

#include <optional>

namespace davoz_stop_system_test {

using namespace pellamartest;
using namespace davoz_system_rig;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int32_t kAttached = 17;

davozhost::HostOptions hostOptions(const DavozRig& rig, const char* bind, const std::string& name) {
    davozhost::HostOptions options;
    options.bind = bind;
    options.group = rig.davozGroup;
    options.announcePort = rig.discoveryPort;
    options.description = name;
    options.announceIntervalMs = 500;
    return options;
}

enum class Action { Stop, Reset, Rewind, Pause };

struct Row {
    Action action;
    bool zep;           // the host's name makes it a ZEP simulator (detached by reset and pause)
    bool detached;      // what the action leaves
    const char* what;
};

// A resting adult opened and started; its events heard by `client`.
std::optional<int32_t> runningPatient(instructor::InstructorClient& client) {
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    if (!patient || *patient == instructor::NO_ID) return {};
    auto started = client.start(*patient, kAnswer);
    if (!started || *started != 1) return {};
    client.subscribeEvents(*patient);
    return patient;
}

std::optional<instructor::SimulatorEntry> entryOf(instructor::InstructorClient& client, const std::string& name) {
    auto list = client.listSimulators(kAnswer);
    if (!list) return {};
    for (const auto& e : *list)
        if (e.name == name) return e;
    return {};
}

}  // namespace

TEST(DavozStopSystem, AStopResetOrPauseOfAPatientWithASimulatorDetachesItAndTheServiceLives) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 121));
    const std::string valdo = "VALDO-STOP-" + std::to_string(rig.base);
    const std::string zep = "ZEP-STOP-" + std::to_string(rig.base);
    PellamarProcess p;
    ASSERT_TRUE(startWithDavoz(p, rig));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;

    davozhost::DavozHost valdoHost(hostOptions(rig, "127.0.0.20", valdo));
    davozhost::DavozHost zepHost(hostOptions(rig, "127.0.0.21", zep));
    ASSERT_TRUE(valdoHost.start());
    ASSERT_TRUE(zepHost.start());
    const auto valdoRef = referenceOf(p, valdo);
    const auto zepRef = referenceOf(p, zep);
    ASSERT_TRUE(valdoRef && zepRef) << p.output();

    const Row rows[] = {
        {Action::Stop, false, true, "stop, VALDO"},
        {Action::Stop, true, true, "stop, ZEP"},
        {Action::Reset, true, true, "reset, ZEP"},
        {Action::Reset, false, false, "reset, VALDO"},
        {Action::Rewind, true, true, "rewind, ZEP"},
        {Action::Pause, true, true, "pause, ZEP"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string& name = row.zep ? zep : valdo;
        const int32_t ref = row.zep ? *zepRef : *valdoRef;
        davozhost::DavozHost& host = row.zep ? zepHost : valdoHost;
        const auto patient = runningPatient(client);
        ASSERT_TRUE(patient) << p.output();

        bool sent = false;
        auto event = client.attachSimulator(ref, *patient, true, name, duration_cast<milliseconds>(kAnswer), &sent);
        ASSERT_TRUE(sent && event) << p.output();
        int32_t success = -1;
        event->integer(12, &success);
        ASSERT_EQ(success, 1) << p.output();
        ASSERT_TRUE(host.registrar().waitFor([&] { return host.registrar().clientCount() > 0; }, 30000)) << p.output();

        // The action, and its own event said to the instructor.
        std::optional<instructor::AppMessage> said;
        switch (row.action) {
        case Action::Stop: said = client.stop(*patient, kAnswer); break;
        case Action::Reset: said = client.resetPatient(*patient, 1, kAnswer); break;
        case Action::Pause: said = client.pause(*patient, true, kAnswer); break;
        case Action::Rewind: {
            const auto mark = client.bookmark(*patient, "before", kAnswer);
            ASSERT_TRUE(mark) << p.output();
            said = client.rewind(*patient, mark->id, kAnswer);
            break;
        }
        }
        ASSERT_TRUE(said) << "the action was not said\n" << p.output();
        int32_t saidPatient = instructor::NO_ID;
        EXPECT_TRUE(said->integer(0, &saidPatient) && saidPatient == *patient) << p.output();

        // The service lives and answers.
        ASSERT_FALSE(p.waitExit(milliseconds(0))) << p.output();
        const auto entry = entryOf(client, name);
        ASSERT_TRUE(entry) << "the simulator list was not answered or lost the host\n" << p.output();
        if (row.detached) {
            EXPECT_TRUE(host.registrar().waitFor([&] { return host.registrar().clientCount() == 0; }, 30000))
                << "the simulator's connections did not go\n" << p.output();
            const auto after = entryOf(client, name);
            ASSERT_TRUE(after) << p.output();
            EXPECT_NE(after->status, kAttached) << p.output();
        } else {
            EXPECT_EQ(entry->status, kAttached) << p.output();
            EXPECT_EQ(entry->patientId, *patient) << p.output();
            EXPECT_GT(host.registrar().clientCount(), 0) << p.output();
        }
        if (row.action != Action::Stop) {
            ASSERT_TRUE(client.stop(*patient, kAnswer)) << p.output();
            EXPECT_TRUE(host.registrar().waitFor([&] { return host.registrar().clientCount() == 0; }, 30000))
                << p.output();
        }
    }
    EXPECT_EQ(count(p, "Resource deadlock"), 0) << p.output();

    // An orderly end with a ZEP simulator attached to a running patient.
    const auto patient = runningPatient(client);
    ASSERT_TRUE(patient) << p.output();
    bool sent = false;
    auto event = client.attachSimulator(*zepRef, *patient, true, zep, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent && event) << p.output();
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    EXPECT_EQ(count(p, "Resource deadlock"), 0) << p.output();
    valdoHost.stop();
    zepHost.stop();
}

}  // namespace davoz_stop_system_test
