// The core data manager as an instructor meets it over the UI port: training cases that open
// their scenarios in the real scenario engine, control requests (CHANGE, OVERRIDE, RESET) at the
// default period, events that name only what was applied, and refusals that are said.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "ORVARequestRefusals.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

using namespace std::chrono_literals;
using instructor::AppMessage;
using instructor::InstructorClient;
using instructor::wordsBody;

namespace {

constexpr int32_t kRestingAdultProfile = 6;
constexpr int32_t kModeChange = 0, kModeOverride = 2, kModeReset = 3;

void put32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The running program, its instructor connection and the requests the tests make.
class CoreDataManagerSystem : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
            << "No database server: the system tests need the private MariaDB that scripts/test starts.";
        base_ = pellamartest::freePortBase();
        ASSERT_NE(base_, 0);
        const std::string group =
            "239." + std::to_string((base_ >> 8) & 0xFF) + "." + std::to_string(base_ & 0xFF) + ".78";
        ASSERT_TRUE(process_.start(
            {"-simtype", "valdo", "-portbase", std::to_string(base_), "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_EQ(pellamartest::waitUntilReady(process_, 180s), "") << process_.output();
        std::string error;
        ASSERT_TRUE(client_.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), 30s, &error))
            << error << "\n" << process_.output();
    }
    void TearDown() override {
        client_.close();
        process_.signal(SIGTERM);
        auto code = process_.waitExit(60s);
        EXPECT_TRUE(code.has_value()) << "Pellamar did not end after SIGTERM\n" << process_.output();
    }

    // Reply 2/336 {case, user, patient, status} of a run training case request.
    std::optional<std::vector<int32_t>> runTrainingCase(int32_t trainingCase, int32_t user) {
        if (!client_.send(2, 80, wordsBody({trainingCase, user}))) return std::nullopt;
        auto reply = client_.waitFor(
            [&](const AppMessage& m) {
                int32_t t = 0;
                return m.protocol == 1 && m.category == 2 && m.code == 336 && m.integer(0, &t) && t == trainingCase;
            },
            60s);
        if (!reply) return std::nullopt;
        std::vector<int32_t> words(4);
        for (size_t i = 0; i < 4; ++i)
            if (!reply->integer(4 * i, &words[i])) return std::nullopt;
        return words;
    }

    // The patient list once it holds `expected` patients (nothing when it never did).
    std::optional<std::vector<instructor::ListEntry>> patientsOnce(size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<std::vector<instructor::ListEntry>> list;
        do {
            list = client_.listPatients(10s);
            if (list && list->size() == expected) return list;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return list;
    }

    int32_t openAndStartRestingAdult() {
        auto id = client_.openFromProfile(kRestingAdultProfile, 30s);
        if (!id || *id == instructor::NO_ID) return instructor::NO_ID;
        auto started = client_.start(*id, 30s);
        return started && *started == 1 ? *id : instructor::NO_ID;
    }

    // Control subscription (2/7) of one variable at `periodUs`: {handle, granted period}.
    std::optional<std::pair<int32_t, int32_t>> subscribeControl(int32_t patient, const std::string& name,
                                                                int32_t periodUs) {
        std::vector<uint8_t> body = wordsBody({patient, 1});
        put32(body, static_cast<uint32_t>(periodUs));
        char field[32] = {};
        std::memcpy(field, name.data(), std::min<size_t>(name.size(), 31));
        body.insert(body.end(), field, field + 32);
        if (!client_.send(2, 7, body)) return std::nullopt;
        auto reply = client_.waitFor(
            [&](const AppMessage& m) {
                int32_t id = 0;
                return m.protocol == 1 && m.category == 2 && m.code == 263 && m.integer(0, &id) && id == patient;
            },
            30s);
        int32_t count = 0, handle = -1, period = 0;
        if (!reply || !reply->integer(4, &count) || count != 1 || !reply->integer(8, &handle) ||
            !reply->integer(12, &period)) {
            return std::nullopt;
        }
        return std::make_pair(handle, period);
    }

    bool control(int32_t patient, int32_t mode, int32_t handle, float value) {
        std::vector<uint8_t> body = wordsBody({patient, mode, 1, handle});
        put32(body, bitsOf(value));
        return client_.send(2, 8, body);
    }

    // The next published value of `handle` (data subscription) that `accept` takes, up to
    // `timeout`. Messages are taken in the order they came and those before the match are
    // dropped, so a later call never sees an older value.
    // `passed`, when given, counts the updates of `handle` that `accept` did not take.
    std::optional<float> nextValue(int32_t patient, int32_t handle, const std::function<bool(float)>& accept,
                                   std::chrono::milliseconds timeout, int* passed = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = client_.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!m) break;
            if (m->protocol != 1 || m->category != 2 || m->code != 8) continue;
            std::vector<instructor::VariableUpdate> updates;
            if (!instructor::decodeUpdates(*m, &updates)) continue;
            for (const auto& u : updates) {
                if (u.patientId != patient || u.handle != handle) continue;
                if (accept(u.value)) return u.value;
                if (passed != nullptr) ++*passed;
            }
        }
        return std::nullopt;
    }

    int32_t base_ = 0;
    pellamartest::PellamarProcess process_;
    InstructorClient client_;
};

TEST_F(CoreDataManagerSystem, TrainingCaseOpensItsScenarioInTheEngineAppliesItsBaselineAndStarts) {
    auto reply = runTrainingCase(3, 0);
    ASSERT_TRUE(reply.has_value()) << "no reply 2/336\n" << process_.output();
    EXPECT_EQ((*reply)[1], 0);
    EXPECT_EQ((*reply)[3], 1) << "status\n" << process_.output();
    const int32_t patient = (*reply)[2];
    ASSERT_NE(patient, 0);
    ASSERT_NE(patient, instructor::NO_ID);

    auto patients = patientsOnce(1);
    ASSERT_TRUE(patients.has_value() && patients->size() == 1);
    EXPECT_EQ((*patients)[0].id, patient);

    // The scenario engine holds scenario 90 for this patient.
    auto scenarios = client_.scenarioList(30s);
    ASSERT_TRUE(scenarios.has_value()) << process_.output();
    bool found = false;
    for (const auto& s : *scenarios) found = found || (s.databaseId == 90 && s.patientId == patient);
    EXPECT_TRUE(found) << "scenario 90 is not open for patient " << patient << "\n" << process_.output();

    // The baseline's HR_FACTOR 1.25 is in the patient.
    auto variables = client_.subscribe(patient, {"HR_FACTOR"}, 0, 30s);
    ASSERT_TRUE(variables.has_value() && variables->size() == 1) << process_.output();
    EXPECT_NEAR((*variables)[0].value, 1.25f, 1e-4f);

    auto rows = pellamartest::queryRows(
        "Quorvane_Valdo", "SELECT COUNT(*) FROM training_case_run WHERE tc_id = 3 AND patient_id = " + std::to_string(patient));
    ASSERT_TRUE(rows.has_value() && rows->size() == 1);
    EXPECT_NE((*rows)[0][0], "0") << "the run was not registered";
}

TEST_F(CoreDataManagerSystem, FailedTrainingCasesAnswerTheirStatusAndLeaveNoPatient) {
    struct Case {
        const char* what;
        int32_t trainingCase;
        int32_t status;
    };
    const Case cases[] = {
        {"an unknown case has no patient to open", 99, 3},
        {"a case without a patient profile", 2, 3},
        {"a case whose scenario does not exist fails at its open", 4, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = runTrainingCase(c.trainingCase, 0);
        ASSERT_TRUE(reply.has_value()) << "no reply 2/336\n" << process_.output();
        EXPECT_EQ((*reply)[2], 0) << "patient id";
        EXPECT_EQ((*reply)[3], c.status) << process_.output();
        auto patients = patientsOnce(0);
        ASSERT_TRUE(patients.has_value());
        EXPECT_TRUE(patients->empty()) << "a failed case left a patient behind";
    }
    auto rows = pellamartest::queryRows("Quorvane_Valdo", "SELECT COUNT(*) FROM training_case_run WHERE tc_id IN (2, 4, 99)");
    ASSERT_TRUE(rows.has_value() && rows->size() == 1);
    EXPECT_EQ((*rows)[0][0], "0");
}

TEST_F(CoreDataManagerSystem, ResetAfterOverrideAtTheDefaultControlPeriodReturnsHrToTheModel) {
    const int32_t patient = openAndStartRestingAdult();
    ASSERT_NE(patient, instructor::NO_ID) << process_.output();
    auto data = client_.subscribe(patient, {"HR"}, 0, 30s);
    ASSERT_TRUE(data.has_value() && data->size() == 1) << process_.output();
    const int32_t hr = (*data)[0].handle;
    auto resting = nextValue(patient, hr, [](float v) { return v > 30.0f && v < 130.0f; }, 30s);
    ASSERT_TRUE(resting.has_value()) << "no plausible resting HR\n" << process_.output();

    auto ctl = subscribeControl(patient, "HR", 0);
    ASSERT_TRUE(ctl.has_value()) << process_.output();
    EXPECT_GT(ctl->second, 0) << "a local control subscription takes the model's period, never 0";

    ASSERT_TRUE(control(patient, kModeOverride, ctl->first, 150.0f));
    ASSERT_TRUE(nextValue(patient, hr, [](float v) { return std::fabs(v - 150.0f) < 0.5f; }, 30s).has_value())
        << "the override never showed\n" << process_.output();
    ASSERT_TRUE(control(patient, kModeReset, ctl->first, 0.0f));
    // Back to the model's own value; never the request's value word 0.
    int pinned = 0;
    auto back = nextValue(patient, hr, [](float v) { return v < 140.0f; }, 60s, &pinned);
    ASSERT_TRUE(back.has_value()) << "HR stayed at the override after RESET\n" << process_.output();
    // Due at the next apply pass (a tick of the model): counted in the patient's own updates, not
    // in seconds of a machine that may be slow. At most the update already on its way when the
    // RESET was sent, and the one the apply pass came after, may still carry the override.
    EXPECT_LE(pinned, 2) << "the model's value came late after RESET: " << pinned << " updates still pinned";
    EXPECT_GT(*back, 30.0f) << "RESET wrote its value word into the patient";
    // And it stays with the model: the next updates are the model's own, never pinned again, and
    // the first value after RESET was one of them. (The reading before the override is only a
    // plausibility check: a patient just started may still be settling from its opening values.)
    float last = *back;
    for (int i = 0; i < 10; ++i) {
        auto later = nextValue(patient, hr, [](float) { return true; }, 30s);
        ASSERT_TRUE(later.has_value());
        EXPECT_GT(*later, 30.0f);
        EXPECT_LT(*later, 140.0f);
        last = *later;
    }
    EXPECT_NEAR(*back, last, 20.0f) << "the first value after RESET was not the model's";
}

TEST_F(CoreDataManagerSystem, ARefusedNonFiniteChangeIsNotAnnounced) {
    const int32_t patient = openAndStartRestingAdult();
    ASSERT_NE(patient, instructor::NO_ID) << process_.output();
    ASSERT_TRUE(client_.subscribeEvents(patient));
    auto ctl = subscribeControl(patient, "HR_FACTOR", 0);
    ASSERT_TRUE(ctl.has_value()) << process_.output();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        ASSERT_TRUE(control(patient, kModeChange, ctl->first, bad));
    }
    // A valid change afterwards: the first event 30 must be its own.
    ASSERT_TRUE(control(patient, kModeChange, ctl->first, 1.1f));
    auto event = client_.waitFor(
        [&](const AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 3 && m.code == 30 && m.integer(0, &id) && id == patient;
        },
        30s);
    ASSERT_TRUE(event.has_value()) << "the valid change was not announced\n" << process_.output();
    int32_t count = 0;
    ASSERT_TRUE(event->integer(8, &count));
    ASSERT_EQ(count, 1);
    float value = 0.0f;
    ASSERT_TRUE(event->real(12, &value));
    EXPECT_FLOAT_EQ(value, 1.1f) << "an event 30 announced a refused value";
    EXPECT_EQ(event->text(16, 32), "HR_FACTOR");
}

}  // namespace

namespace {

std::vector<uint8_t> bookmarkBody(int32_t patient, const std::string& name) {
    std::vector<uint8_t> b = wordsBody({patient, static_cast<int32_t>(name.size() + 1)});
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}
std::vector<uint8_t> withFloat(std::vector<uint8_t> b, float value) {
    put32(b, bitsOf(value));
    return b;
}

TEST_F(CoreDataManagerSystem, EachRefusedRequestIsSaidOnceAndChangesNothing) {
    const int32_t patient = openAndStartRestingAdult();
    ASSERT_NE(patient, instructor::NO_ID) << process_.output();
    const int32_t unknown = patient + 40;  // this core service's node, no such patient
    auto ctl = subscribeControl(patient, "HR_FACTOR", 0);
    ASSERT_TRUE(ctl.has_value()) << process_.output();
    const int32_t handle = ctl->first;
    char patientText[16];
    std::snprintf(patientText, sizeof patientText, "0x%08X", static_cast<uint32_t>(patient));

    struct Refusal {
        const char* what;
        int32_t code;  // category 2
        std::vector<uint8_t> body;
        std::string said;  // what the WARNING says after the sender
    };
    const std::vector<Refusal> refusals = {
        {"stop of an unknown patient", 14, wordsBody({unknown}), "stop_patient (2/14): unknown patient"},
        {"pause of an unknown patient", 5, wordsBody({unknown, 1}), "pause_patient (2/5): unknown patient"},
        {"drug for an unknown patient", 19, instructor::drugBody(unknown, "Adrenaline", 1.0f, 0),
         "drug_patient (2/19): unknown patient"},
        // The true cause, naming the patient as the tools write it.
        {"an unknown drug", 19, instructor::drugBody(patient, "NoSuchDrug", 1.0f, 0),
         std::string("drug_patient (2/19): patient ") + patientText + " knows no drug named NoSuchDrug"},
        {"bookmark of an unknown patient", 15, bookmarkBody(unknown, "b"), "bookmark_patient (2/15): unknown patient"},
        {"a bookmark name of 128 bytes", 15, bookmarkBody(patient, std::string(128, 'n')),
         "bookmark_patient (2/15): bookmark name of 128 bytes"},
        {"subscription for an unknown patient", 6, instructor::subscribeBody(unknown, {"HR"}, 0),
         "patient data request (2/6): unknown patient"},
        {"a stop body of the wrong length", 14, wordsBody({patient, 0}), "stop_patient (2/14): malformed body"},
        {"control mode word 1", 8, wordsBody({patient, 1, 1, handle}), "patient data values (2/8): mode word 1 not accepted"},
        {"RESET with a duration", 18, wordsBody({patient, 3, 1, handle, 0, 1000}), "patient data triples (2/18): RESET takes no duration"},
        {"a NaN CHANGE", 8, withFloat(wordsBody({patient, 0, 1, handle}), std::numeric_limits<float>::quiet_NaN()),
         "patient data values (2/8): value of item 0 not finite"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const size_t from = process_.lines().size();
        ASSERT_TRUE(client_.send(2, r.code, r.body));
        auto at = process_.waitForLine(r.said, 30s, from);
        ASSERT_TRUE(at.has_value()) << "no WARNING said \"" << r.said << "\"\n" << process_.output();
        const std::string line = process_.lines()[*at];
        EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
        EXPECT_NE(line.find("Refused request from application 0x"), std::string::npos) << line;
        EXPECT_NE(line.find("(connection "), std::string::npos) << line;
        // Said once: no second line for the same request.
        const auto again = process_.waitForLine(r.said, 0ms, *at + 1);
        EXPECT_FALSE(again.has_value()) << process_.lines()[*again];
    }
    // Nothing changed: the one patient runs on and HR_FACTOR kept its value.
    auto patients = patientsOnce(1);
    ASSERT_TRUE(patients.has_value() && patients->size() == 1);
    EXPECT_EQ((*patients)[0].id, patient);
    auto variables = client_.subscribe(patient, {"HR_FACTOR"}, 0, 30s);
    ASSERT_TRUE(variables.has_value() && variables->size() == 1) << process_.output();
    EXPECT_FLOAT_EQ((*variables)[0].value, 1.0f);
}

// The refusals the lines from `from` on that hold `what` account for: one each, and N more for a
// line that ends with "[N more refusals from this sender were not logged]".
int64_t accountedFor(const std::vector<std::string>& lines, size_t from, const std::string& what, int* written) {
    static const std::string kBracket = " more refusals from this sender were not logged]";
    int64_t n = 0;
    *written = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find(what) == std::string::npos) continue;
        ++*written;
        ++n;
        const size_t tail = line.rfind(kBracket);
        const size_t open = tail == std::string::npos ? std::string::npos : line.rfind('[', tail);
        if (open != std::string::npos) n += std::atoll(line.c_str() + open + 1);
    }
    return n;
}

// Instructor clients that reconnect for each batch of refused requests get no new allowance of
// WARNINGs with each session: 40 sessions of one address, 25 refused stops each. Every refusal is
// accounted for (said, or counted in a later line), and the lines are bounded by the address's
// limit per window over the time they took (a limit per session or connection alone lets 20 of
// each through, 800 in all). The address's refusal of another command is still said at once,
// and the sessions' normal ends are no WARNING.
TEST_F(CoreDataManagerSystem, RefusalsOfReconnectingClientsAreLimitedPerAddress) {
    const int32_t patient = openAndStartRestingAdult();
    ASSERT_NE(patient, instructor::NO_ID) << process_.output();
    const int32_t unknown = patient + 40;  // this core service's node, no such patient
    const std::string what = "stop_patient (2/14): unknown patient";
    const size_t from = process_.lines().size();
    const auto began = std::chrono::steady_clock::now();
    constexpr int kSessions = 40;
    constexpr int kRequests = 25;
    for (int session = 0; session < kSessions; ++session) {
        InstructorClient c;
        std::string error;
        ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), 30s, &error))
            << "session " << session << ": " << error << "\n" << process_.output();
        for (int k = 0; k < kRequests; ++k) ASSERT_TRUE(c.send(2, 14, wordsBody({unknown}))) << session << "/" << k;
        // Its last request carried out before it goes: a list request is answered after them.
        ASSERT_TRUE(c.listPatients(30s).has_value()) << "session " << session;
        c.close();
    }
    // Said or counted, however long the windows take to be over on a loaded machine.
    constexpr int64_t kMade = int64_t{kSessions} * kRequests;
    int written = 0;
    int64_t accounted = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 90s;
         (accounted = accountedFor(process_.lines(), from, what, &written)) < kMade &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(accounted, kMade) << "refusals neither said nor counted\n" << process_.output();
    const int allowed = (REFUSAL_LINES_PER_WINDOW + 1) * static_cast<int>(seconds / REFUSAL_WINDOW.count() + 2);
    EXPECT_GT(written, 0);
    EXPECT_LE(written, allowed) << "a reconnecting client's refusals are limited per session only, " << seconds << " s";

    // Another command refused to the same address, past the stops' limit: said in a line of its
    // own, not held back with the stops (a held line is said only once the window is over, and
    // then counts the stops held with it).
    const size_t other = process_.lines().size();
    for (int k = 0; k < kRequests; ++k) ASSERT_TRUE(client_.send(2, 14, wordsBody({unknown})));
    ASSERT_TRUE(client_.send(2, 5, wordsBody({unknown, 1})));
    const auto pause = process_.waitForLine("pause_patient (2/5): unknown patient", 30s, other);
    ASSERT_TRUE(pause.has_value()) << "a refusal of another command not said\n" << process_.output();
    EXPECT_EQ(process_.lines()[*pause].find("more refusals from this sender"), std::string::npos)
        << "a refusal of another command held back with the flood: " << process_.lines()[*pause];

    // Nothing but the refusals was a WARNING: the sessions' ends are not. (An event sent to a
    // session whose client had just left, such as a refused stop's failure, which goes out apart
    // from the replies, is lost with its path: the crossbar says that, counted, and it is no
    // session end's line.)
    const std::vector<std::string> lines = process_.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find("WARNING") == std::string::npos) continue;
        if (lines[i].find("Crossbar lost a message: its path is gone") != std::string::npos) continue;
        EXPECT_NE(lines[i].find("Refused request from application "), std::string::npos) << lines[i];
    }
    std::printf("%lld refused stops of %d sessions: %d WARNINGs in %lld s\n", static_cast<long long>(kMade), kSessions,
                written, static_cast<long long>(seconds));
}

}  // namespace

namespace {

TEST_F(CoreDataManagerSystem, ASpeedThePhysiologyCannotKeepIsCappedWithAWarningNamingTheSpeedReached) {
    const int32_t patient = openAndStartRestingAdult();
    ASSERT_NE(patient, instructor::NO_ID) << process_.output();
    ASSERT_TRUE(client_.subscribeEvents(patient));
    const size_t from = process_.lines().size();
    auto event = client_.speed(patient, 1000.0f, 30s);
    ASSERT_TRUE(event.has_value()) << "no speed event\n" << process_.output();
    int32_t ref = 0, success = 0;
    float speed = 0.0f;
    ASSERT_TRUE(event->integer(0, &ref) && event->real(4, &speed) && event->integer(8, &success));
    EXPECT_EQ(ref, patient);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(speed, 50.0f) << "the event names the speed the patient runs at";
    auto at = process_.waitForLine("is more than the physiology keeps up with: running at speed 50", 30s, from);
    ASSERT_TRUE(at.has_value()) << process_.output();
    const std::string line = process_.lines()[*at];
    EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
    EXPECT_NE(line.find("Speed 1000"), std::string::npos) << line;
    auto patients = patientsOnce(1);
    ASSERT_TRUE(patients.has_value() && patients->size() == 1);
    float listed = 0.0f;
    std::memcpy(&listed, &(*patients)[0].words[2], sizeof listed);
    EXPECT_EQ(listed, 50.0f) << "the patient list's speed";
}

}  // namespace
