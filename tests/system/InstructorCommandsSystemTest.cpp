// What an instructor does, as the instructor sees it: the real Pellamar (-simtype valdo, the
// private database) driven by the pellamar-instructor program over its UI port, one command at a
// time, each checked by its output, its exit status and its effect on the running patient (its
// live values read by a second client, the database's rows, the scenario engine's answers).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "ORVADataIdentifier.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

extern char** environ;

namespace instructor_commands_system_test {

using namespace std::chrono_literals;
using instructor::InstructorClient;

namespace {

constexpr auto kAnswer = 60s;      // one command's answer on a loaded machine
constexpr auto kEffect = 120s;     // a patient value to move as asked
constexpr int32_t kProfile = 6;    // "Resting Adult"
constexpr int32_t kScenario = 90;  // two states, Quorvane_Valdo only
constexpr int32_t kRecovState = 0x08020000;

// The program as a child: its standard output and error collected by threads until they close.
class Program {
public:
    explicit Program(const std::vector<std::string>& args) {
        std::vector<std::string> all{INSTRUCTOR_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { collect(fd, &out_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, &err_); });
    }
    ~Program() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            wait(30s);
        }
        for (std::thread& t : readers_)
            if (t.joinable()) t.join();
    }
    // The exit status (128 + n for a signal), or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && !code_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return {};
            std::this_thread::sleep_for(20ms);
        }
        for (std::thread& t : readers_)
            if (t.joinable()) t.join();
        return code_;
    }
    // True once the standard output holds `text`, waiting up to `timeout`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (out().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    void interrupt() {
        if (pid_ > 0 && !code_) ::kill(pid_, SIGINT);
    }
    std::string out() {
        std::lock_guard<std::mutex> g(lock_);
        return out_;
    }
    std::string err() {
        std::lock_guard<std::mutex> g(lock_);
        return err_;
    }

private:
    void collect(int fd, std::string* into) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(lock_);
            into->append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    pid_t pid_ = -1;
    std::optional<int> code_;
    std::mutex lock_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

struct Result {
    int code = -1;
    std::string out, err;
    std::map<std::string, float> before;  // values read just before the command ran
};

std::string hex(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(id));
    return b;
}

// One Pellamar for the whole table: a resting adult started from its profile, and a second
// client that watches its values.
class InstructorCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = pellamartest::freePortBase();
        ASSERT_NE(base_, 0);
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
            << "No database server: the system tests need the private MariaDB that scripts/test starts.";
        const std::string group =
            "239." + std::to_string((base_ >> 8) & 0xFF) + "." + std::to_string(base_ & 0xFF) + ".68";
        pellamar_ = new pellamartest::PellamarProcess;
        ASSERT_TRUE(pellamar_->start(
            {"-simtype", "valdo", "-portbase", std::to_string(base_), "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(*pellamar_, 120s));
        Result opened = run({"open", std::to_string(kProfile)});
        ASSERT_EQ(opened.code, 0) << opened.err << pellamar_->output();
        patient_ = static_cast<int32_t>(std::strtoul(opened.out.c_str(), nullptr, 16));
        Result started = run({"start", hex(patient_)});
        ASSERT_EQ(started.code, 0) << started.err;
        observer_ = new InstructorClient;
        std::string error;
        ASSERT_TRUE(observer_->connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
        auto handles = observer_->subscribe(patient_, {"HR", "HR_FACTOR", "FIO2", "PATIENT_TIME", "ACCU_FLUID_BALANCE"},
                                            100000, kAnswer);
        ASSERT_TRUE(handles.has_value()) << pellamar_->output();
        for (const auto& v : *handles) names_[v.handle] = v.name;
        ASSERT_EQ(names_.size(), 5u);
    }
    static void TearDownTestSuite() {
        delete observer_;
        observer_ = nullptr;
        if (pellamar_ != nullptr) {
            pellamar_->signal(SIGTERM);
            pellamar_->waitExit(120s);
        }
        delete pellamar_;
        pellamar_ = nullptr;
    }

    // Runs the program against this Pellamar with a generous time-out; the `{P}` in an argument
    // is the patient's id.
    static Result run(std::vector<std::string> args, int timeoutS = 60) {
        for (std::string& a : args)
            if (a == "{P}") a = hex(patient_);
        std::vector<std::string> all{"--portbase", std::to_string(base_), "--timeout", std::to_string(timeoutS)};
        all.insert(all.end(), args.begin(), args.end());
        Program p(all);
        Result r;
        auto code = p.wait(std::chrono::seconds(4 * timeoutS + 60));
        r.code = code.value_or(-1);
        r.out = p.out();
        r.err = p.err();
        return r;
    }

    // Waits until a value of the watched variable published from now on satisfies `holds`; that
    // value. What came before the call is dropped unread.
    static std::optional<float> waitForValue(const std::string& name, const std::function<bool(float)>& holds,
                                             std::chrono::milliseconds timeout = kEffect) {
        while (observer_->next(0ms)) {
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = observer_->next(200ms);
            std::vector<instructor::VariableUpdate> updates;
            if (!m || m->protocol != 1 || m->category != 2 || m->code != 8 || !instructor::decodeUpdates(*m, &updates)) {
                continue;
            }
            for (const auto& u : updates) {
                auto it = names_.find(u.handle);
                if (it != names_.end() && it->second == name && holds(u.value)) return u.value;
            }
        }
        return {};
    }
    // The patient's values now, as a new subscription reads them (drugs by name too).
    static std::map<std::string, float> valuesNow(const std::vector<std::string>& names, int32_t patient = 0) {
        InstructorClient reader;
        std::string error;
        std::map<std::string, float> out;
        if (!reader.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) return out;
        auto got = reader.subscribe(patient != 0 ? patient : patient_, names, 120000, kAnswer);
        if (got)
            for (const auto& v : *got) out[v.name] = v.value;
        return out;
    }
    static float valueNow(const std::string& name, int32_t patient = 0) {
        auto v = valuesNow({name}, patient);
        return v.count(name) != 0 ? v[name] : NAN;
    }
    // Waits until the value read anew satisfies `holds`; the last value read.
    static float waitForValueNow(const std::string& name, const std::function<bool(float)>& holds) {
        float v = valueNow(name);
        for (auto deadline = std::chrono::steady_clock::now() + kEffect;
             !holds(v) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(500ms);
            v = valueNow(name);
        }
        return v;
    }
    // Patient seconds per wall second over at least 8 s of the wall clock (a bound, not a count:
    // a loaded machine only makes it smaller).
    static float paceNow() {
        const float from = valueNow("PATIENT_TIME");
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(8s);
        const float to = valueNow("PATIENT_TIME");
        const float wall = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
        return (to - from) / 1000.0f / wall;
    }
    // A drug cleared: its level reads 0 and is still 0 after ten seconds of the patient's time.
    static void expectDrugCleared(const std::string& drug) {
        EXPECT_LE(waitForValueNow(drug, [](float v) { return v <= 1.0e-6f; }), 1.0e-6f) << "the level stayed";
        const float from = valueNow("PATIENT_TIME");
        waitForValueNow("PATIENT_TIME", [from](float t) { return t >= from + 10000.0f; });
        EXPECT_LE(valueNow(drug), 1.0e-6f) << "the drug went on acting";
    }
    static float current(const std::string& name) {
        return waitForValue(name, [](float) { return true; }).value_or(NAN);
    }

    static int32_t base_;
    static int32_t patient_;
    static pellamartest::PellamarProcess* pellamar_;
    static InstructorClient* observer_;
    static std::map<int32_t, std::string> names_;
};

int32_t InstructorCommands::base_ = 0;
int32_t InstructorCommands::patient_ = 0;
pellamartest::PellamarProcess* InstructorCommands::pellamar_ = nullptr;
InstructorClient* InstructorCommands::observer_ = nullptr;
std::map<int32_t, std::string> InstructorCommands::names_;

// A command, what it prints and its exit status, then what the instructor sees of it afterwards.
struct CommandCase {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* out;  // a text its standard output holds (its error output for a failure)
    std::function<void(const Result&)> effect;
    std::vector<std::string> before = {};  // values read before the command, for its effect
};

TEST_F(InstructorCommands, EachCommandDoesWhatTheInstructorAsked) {
    // The profile that save-as makes is named for this run, so that the test passes again on the
    // same database and beside another run.
    const std::string savedName =
        "Saved by the system test " + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::system_clock::now().time_since_epoch() / std::chrono::milliseconds(1));
    const std::vector<CommandCase> cases = {
        {"change a factor: the heart follows", {"set", "{P}", "HR_FACTOR", "2"}, 0, "set HR_FACTOR 2",
         [](const Result&) {
             EXPECT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 2.0f; }));
             EXPECT_TRUE(waitForValue("HR", [](float v) { return v > 130.0f; })) << "HR did not rise";
         }},
        {"override it lower: the heart slows", {"override", "{P}", "HR_FACTOR", "0.5"}, 0, "override HR_FACTOR 0.5",
         [](const Result&) {
             EXPECT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 0.5f; }));
             EXPECT_TRUE(waitForValue("HR", [](float v) { return v < 80.0f; })) << "HR did not fall";
         }},
        {"pin the heart rate too", {"override", "{P}", "HR", "45"}, 0, "override HR 45",
         [](const Result&) { EXPECT_TRUE(waitForValue("HR", [](float v) { return v == 45.0f; })) << "HR not pinned"; }},
        // HR_FACTOR is an input: released, it keeps its last value and takes a change again. HR is
        // an output: released, the model's rate (slowed by the factor's 0.5) comes back, which a
        // reset-var that releases nothing would leave pinned at 45.
        {"release both overrides: the model's rate comes back, a change is taken again",
         {"reset-var", "{P}", "HR_FACTOR", "HR"}, 0, "reset-var HR_FACTOR released\n",
         [](const Result& r) {
             // Said for each, as done: no value, which the announcement does not carry (it held 0).
             EXPECT_NE(r.out.find(" reset-var HR released\n"), std::string::npos) << r.out;
             EXPECT_TRUE(waitForValue("HR", [](float v) { return v != 45.0f; })) << "the override of HR stayed";
             const float hr = waitForValueNow("HR", [](float v) { return v != 45.0f; });
             EXPECT_NE(hr, 45.0f) << "the override of HR stayed";
             EXPECT_GT(hr, 20.0f);
             EXPECT_EQ(valueNow("HR_FACTOR"), 0.5f) << "the released factor did not keep its value";
             ASSERT_EQ(run({"change", "{P}", "HR_FACTOR", "0.75"}).code, 0);
             EXPECT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 0.75f; })) << "the override stayed";
             EXPECT_EQ(waitForValueNow("HR_FACTOR", [](float v) { return v == 0.75f; }), 0.75f);
         }},
        {"pin the heart rate, an output of the model", {"override", "{P}", "HR", "45"}, 0, "override HR 45",
         [](const Result&) { EXPECT_TRUE(waitForValue("HR", [](float v) { return v == 45.0f; })) << "HR not pinned"; }},
        {"release it: the model's own rate comes back", {"reset-var", "{P}", "HR"}, 0, "reset-var HR released\n",
         [](const Result&) {
             EXPECT_TRUE(waitForValue("HR", [](float v) { return v != 45.0f; })) << "the override stayed";
             const float hr = valueNow("HR");
             EXPECT_NE(hr, 45.0f);
             EXPECT_GT(hr, 20.0f);
         }},
        {"change it back", {"change", "{P}", "HR_FACTOR", "1"}, 0, "change HR_FACTOR 1",
         [](const Result&) { EXPECT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 1.0f; })); }},
        {"ramp the inspired oxygen", {"ramp", "{P}", "FIO2", "60", "20000"}, 0, "ramp FIO2 60 over 20000 ms",
         [](const Result&) {
             // It passes through the values between on its way, then arrives.
             EXPECT_TRUE(waitForValue("FIO2", [](float v) { return v > 22.0f && v < 59.0f; })) << "no step between";
             EXPECT_TRUE(waitForValue("FIO2", [](float v) { return std::fabs(v - 60.0f) < 0.01f; }));
         }},
        {"give a colloid: the fluid balance moves by its volume", {"fluids", "{P}", "user_coli", "500"}, 0,
         "fluids user_coli 500",
         [](const Result& r) {
             const float before = r.before.at("ACCU_FLUID_BALANCE");
             const float after =
                 waitForValueNow("ACCU_FLUID_BALANCE", [before](float v) { return std::fabs(v - before - 500.0f) <= 10.0f; });
             EXPECT_NEAR(after - before, 500.0f, 10.0f) << "no fluid given";
         },
         {"ACCU_FLUID_BALANCE"}},
        {"the variables it carries", {"variables", "{P}"}, 0, "HR_FACTOR\n",
         [](const Result& r) {
             EXPECT_NE(r.out.find("\nHR\n"), std::string::npos);
             EXPECT_NE(r.out.find("FIO2\n"), std::string::npos);
             EXPECT_EQ(r.out.find("NO_SUCH_VARIABLE"), std::string::npos);
         }},
        {"a name it does not carry", {"set", "{P}", "NO_SUCH_VARIABLE", "1"}, 3, "unknown variable", nullptr},
        {"a value that is not a number", {"set", "{P}", "HR_FACTOR", "nan"}, 2, "usage", nullptr},
        {"a patient that does not exist", {"set", "0x00017777", "HR_FACTOR", "1"}, 1, "no patient 0x00017777", nullptr},
        {"run faster", {"speed", "{P}", "2"}, 0, "speed 2",
         [](const Result&) {
             Result list = run({"patients"});
             EXPECT_NE(list.out.find("speed 2"), std::string::npos) << list.out;
             // The patient's own time runs faster, not only its list entry (a bound that a loaded
             // machine keeps: the scheduler catches up its lags).
             EXPECT_GT(paceNow(), 1.3f) << "the patient still runs at real time";
         }},
        {"run at its own speed again", {"speed", "{P}", "1"}, 0, "speed 1",
         [](const Result&) {
             Result list = run({"patients"});
             EXPECT_NE(list.out.find("speed 1\n"), std::string::npos) << list.out;
             EXPECT_LT(paceNow(), 1.5f) << "the patient still runs faster than real time";
         }},
        {"a speed that is no speed", {"speed", "{P}", "-1"}, 1,
         "kept its speed: speed -1 is outside the accepted range 0.1..50",
         [](const Result&) {
             Result list = run({"patients"});
             EXPECT_NE(list.out.find("speed 1\n"), std::string::npos) << list.out;
             EXPECT_GT(paceNow(), 0.3f) << "the patient stopped or slowed";
         }},
        {"give a drug by name: its level rises", {"drug", "{P}", "Adrenaline", "1"}, 0, "drug given: Adrenaline 1",
         [](const Result& r) {
             const float before = r.before.at("Adrenaline");
             EXPECT_GT(waitForValueNow("Adrenaline", [before](float v) { return v > before; }), before)
                 << "the drug was not given";
         },
         {"Adrenaline"}},
        {"clear that drug: its level falls to none and stays there", {"drug-reset", "{P}", "Adrenaline"}, 0,
         "drugs reset Adrenaline", [](const Result&) { expectDrugCleared("Adrenaline"); }},
        {"give it again", {"drug", "{P}", "Adrenaline", "1"}, 0, "drug given: Adrenaline 1",
         [](const Result&) {
             EXPECT_GT(waitForValueNow("Adrenaline", [](float v) { return v > 1.0e-4f; }), 1.0e-4f)
                 << "the drug was not given";
         }},
        {"clear every drug: that one too", {"drug-reset", "{P}"}, 0, "drugs reset (all)",
         [](const Result&) { expectDrugCleared("Adrenaline"); }},
        {"load a drug list for the whole service: the service holds it", {"drug-list", "all", "1", "0"}, 0,
         "drug set 0x",
         [](const Result& r) {
             // Held: asked again, the same list is the same set; a list the database does not hold
             // is no set at all.
             Result again = run({"drug-list", "all", "1", "0"});
             EXPECT_EQ(again.code, 0);
             EXPECT_EQ(again.out, r.out);
             Result none = run({"drug-list", "all", "1", "9999"});
             EXPECT_EQ(none.out.find(r.out), std::string::npos) << none.out << none.err;
         }},
        {"save as a new profile: the profile row exists", {"save-as", "{P}", savedName}, 0, "0x",
         [&savedName](const Result& r) {
             const int32_t reference = static_cast<int32_t>(std::strtoul(r.out.c_str(), nullptr, 16));
             auto rows = pellamartest::queryRows("Quorvane_Valdo",
                                                 "SELECT id FROM patient WHERE name = '" + savedName + "'");
             ASSERT_TRUE(rows.has_value());
             ASSERT_EQ(rows->size(), 1u);
             EXPECT_EQ(std::stoi((*rows)[0][0]), reference & 0xFFFF);
         }},
        {"a training case without a patient profile", {"training-case", "2"}, 1,
         "status 3: no such case, or it names no patient profile", nullptr},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, float> before = valuesNow(c.before);
        ASSERT_EQ(before.size(), c.before.size()) << pellamar_->output();
        Result r = run(c.args);
        r.before = before;
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err;
        const std::string& shown = c.code == 0 ? r.out : r.err;
        EXPECT_NE(shown.find(c.out), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        if (r.code == c.code && c.effect) c.effect(r);
    }
}

// save writes the patient's values into the profile it was opened from: a profile of this test's
// own (made by save-as), never the shared resting adult, whose rows stay as they were.
TEST_F(InstructorCommands, SaveWritesThePatientsValuesIntoItsOwnProfile) {
    auto sharedRows = [] {
        return pellamartest::queryRows("Quorvane_Valdo", "SELECT name, value, changed FROM patient_parameter WHERE "
                                                         "patient_id = " + std::to_string(kProfile) + " ORDER BY name");
    };
    const auto shared = sharedRows();
    ASSERT_TRUE(shared.has_value());
    const std::string name = "Saved into by the system test " + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch() / 1ms);
    const Result made = run({"save-as", "{P}", name});
    ASSERT_EQ(made.code, 0) << made.err;
    // What save-as printed is what open takes, word for word.
    const std::string printed = made.out.substr(0, made.out.find('\n'));
    const int32_t profile = static_cast<int32_t>(std::strtoul(printed.c_str(), nullptr, 16));
    const Result opened = run({"open", printed});
    ASSERT_EQ(opened.code, 0) << opened.err << pellamar_->output();
    const std::string own = opened.out.substr(0, opened.out.find('\n'));
    // The variables a save keeps for the profile: its factors (and the weight).
    ASSERT_EQ(run({"set", own, "LV_CONTRACTILITY_FACTOR", "1.75", "SACOMPLIANCE_FACTOR", "1.25"}).code, 0);
    const Result saved = run({"save", own});
    EXPECT_EQ(saved.code, 0) << saved.err;
    EXPECT_NE(saved.out.find("saved"), std::string::npos) << saved.out;
    // The row of a variable, by its name or its physiology identifier's.
    auto valueOf = [profile](const char* variable, const char* identifier) {
        auto rows = pellamartest::queryRows("Quorvane_Valdo", "SELECT value FROM patient_parameter WHERE patient_id = " +
                                                                  std::to_string(profile) + " AND name IN ('" + variable +
                                                                  "', '" + identifier + "')");
        return rows && rows->size() == 1u ? std::strtof((*rows)[0][0].c_str(), nullptr) : NAN;
    };
    auto where = [profile] {
        auto rows = pellamartest::queryRows("Quorvane_Valdo", "SELECT patient_id, name, value FROM patient_parameter "
                                                              "WHERE patient_id = " + std::to_string(profile));
        std::string out;
        if (rows)
            for (const auto& r : *rows) out += r[0] + " " + r[1] + " " + r[2] + "\n";
        return out;
    };
    EXPECT_FLOAT_EQ(valueOf("LV_CONTRACTILITY_FACTOR", "FCONTRACTVL"), 1.75f) << "the saved row does not hold the value (profile " << profile
                                                        << ")\n" << where() << saved.out << pellamar_->output();
    EXPECT_FLOAT_EQ(valueOf("SACOMPLIANCE_FACTOR", "FCSYSART"), 1.25f) << "the saved row does not hold the value";
    EXPECT_EQ(sharedRows(), shared) << "the shared profile " << kProfile << " was rewritten";
    EXPECT_EQ(run({"stop", own}).code, 0);
    const std::string of = "(SELECT id FROM patient WHERE name = '" + name + "')";
    pellamartest::queryRows("Quorvane_Valdo", "DELETE FROM patient_parameter WHERE patient_id IN " + of);
    pellamartest::queryRows("Quorvane_Valdo", "DELETE FROM patient_reflex WHERE patient_id IN " + of);
    pellamartest::queryRows("Quorvane_Valdo", "DELETE FROM patient WHERE name = '" + name + "'");
}

// The question behind `variables` takes control handles for every built-in name, its probe (HR)
// among them, and gives them back: each handle once, so the service refuses nothing of it. A later
// question on the same connection is answered only after the given-back handles were handled.
TEST_F(InstructorCommands, TheVariableListGivesEveryHandleBackOnceAndNothingIsRefused) {
    std::vector<std::string> candidates;
    for (const DataIdentifierEntry& e : g_dataIdentifierTable) {
        const std::string name(e.name, strnlen(e.name, sizeof e.name));
        if (!name.empty()) candidates.push_back(name);
    }
    ASSERT_NE(std::find(candidates.begin(), candidates.end(), instructor::PROBE_VARIABLE), candidates.end());
    InstructorClient asker;
    std::string error;
    ASSERT_TRUE(asker.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
    auto names = asker.variableNames(patient_, candidates, kAnswer);
    ASSERT_TRUE(names && !names->empty()) << pellamar_->output();
    ASSERT_TRUE(asker.subscribe(patient_, {"HR"}, 120000, kAnswer).has_value()) << pellamar_->output();
    const std::string log = pellamar_->output();
    EXPECT_EQ(log.find("(2/21)"), std::string::npos) << "a handle given back was refused\n" << log;
}

// A bookmark keeps the patient as it was; a rewind brings that back (its clock runs on from the bookmark's).
TEST_F(InstructorCommands, RewindBringsBackWhatTheBookmarkKept) {
    ASSERT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 1.0f; }));
    const Result marked = run({"bookmark", "{P}", "before the change"});
    ASSERT_EQ(marked.code, 0) << marked.err;
    const std::string id = marked.out.substr(0, marked.out.find('\n'));
    ASSERT_EQ(run({"set", "{P}", "HR_FACTOR", "2"}).code, 0);
    ASSERT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 2.0f; }));
    const Result list = run({"bookmarks", "{P}"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find(id + "  "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("before the change"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("PatientZero"), std::string::npos) << "the start's own bookmark\n" << list.out;
    const Result rewound = run({"rewind", "{P}", id});
    EXPECT_EQ(rewound.code, 0) << rewound.err;
    EXPECT_NE(rewound.out.find("rewound to " + id), std::string::npos) << rewound.out;
    EXPECT_TRUE(waitForValue("HR_FACTOR", [](float v) { return v == 1.0f; })) << "the bookmarked value did not return";
    const Result unknown = run({"rewind", "{P}", "0x7777"});
    EXPECT_NE(unknown.code, 0) << "a bookmark that does not exist\n" << unknown.out;
}

TEST_F(InstructorCommands, ResetIsConfirmedAndTheFlagsSayWhetherThePatientRunsOn) {
    // Flags 0: the patient is paused at its start; a resume lets its clock move again.
    const Result paused = run({"reset", "{P}"});
    ASSERT_EQ(paused.code, 0) << paused.err;
    EXPECT_NE(paused.out.find("reset"), std::string::npos) << paused.out;
    const Result speedWhilePaused = run({"speed", "{P}", "2"});
    EXPECT_EQ(speedWhilePaused.code, 1) << "a paused patient keeps its speed\n" << speedWhilePaused.out;
    {
        // A watch of the paused patient is made, and says that it is paused.
        Program watch({"--portbase", std::to_string(base_), "--timeout", "60", "watch", hex(patient_), "HR"});
        const std::string said = "# patient " + hex(patient_) + " is paused: its values do not change until it is resumed\n";
        for (auto deadline = std::chrono::steady_clock::now() + kAnswer;
             watch.err().find(said) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(watch.err().find(said), std::string::npos) << watch.err();
        watch.interrupt();
        EXPECT_EQ(watch.wait(kAnswer), 0) << watch.err();
    }
    ASSERT_EQ(run({"resume", "{P}"}).code, 0);
    // Flags 1 keep it running: its clock moves on.
    const Result running = run({"reset", "{P}", "1"});
    ASSERT_EQ(running.code, 0) << running.err;
    const float now = current("PATIENT_TIME");
    EXPECT_TRUE(waitForValue("PATIENT_TIME", [now](float t) { return t > now; }));
    const Result speed = run({"speed", "{P}", "1"});
    EXPECT_EQ(speed.code, 0) << speed.err;
}

TEST_F(InstructorCommands, TheEventsViewShowsWhatHappensToThePatient) {
    Program events({"--portbase", std::to_string(base_), "--timeout", "60", "events", hex(patient_)});
    ASSERT_TRUE(events.waitForOutput("source,code,subject,name", kAnswer)) << events.err();
    // The subscription has no answer of its own: drugs are given until one is seen.
    const auto deadline = std::chrono::steady_clock::now() + kEffect;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        const Result r = run({"drug", "{P}", "Adrenaline", "0.1"});
        ASSERT_EQ(r.code, 0) << r.err;
        seen = events.waitForOutput("app,32," + hex(patient_) + ",drug given", 5s);
    }
    EXPECT_TRUE(seen) << events.out();
    events.interrupt();
    EXPECT_EQ(events.wait(kAnswer), 0) << events.err();
}

TEST_F(InstructorCommands, AStoredScenarioIsRunPausedJumpedAndClosed) {
    const Result opened = run({"scenario-open", "{P}", std::to_string(kScenario)});
    ASSERT_EQ(opened.code, 0) << opened.err;
    const std::string ref = opened.out.substr(0, opened.out.find('\n'));
    const Result read = run({"scenario-read", ref});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("states 2"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("Start\n"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find(hex(kRecovState) + "  state"), std::string::npos) << read.out;
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"scenario-start", ref}, "start done"},
        {{"scenario-pause", ref}, "pause done"},
        {{"scenario-resume", ref}, "resume done"},
        {{"scenario-jump", ref, hex(kRecovState)}, "in state " + hex(kRecovState)},
        {{"scenario-stop", ref}, "stop done"},
        {{"scenario-close", ref}, "close done"},
    };
    for (const auto& [args, text] : steps) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    }
    const Result gone = run({"scenario-read", ref}, 10);
    EXPECT_NE(gone.code, 0) << "a closed scenario is not read back\n" << gone.out;
}

TEST_F(InstructorCommands, AScenarioLoadedFromAFileIsReadBack) {
    // The scenario engine's own sample form (its fuzz corpus entry, behind one selector byte).
    const std::string corpus = std::string(PELLAMAR_SOURCE_DIR) + "/tests/scenarioengine/fuzz/corpus/form_golden";
    std::ifstream in(corpus, std::ios::binary);
    ASSERT_TRUE(in.good()) << corpus;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1u);
    const std::string path = ::testing::TempDir() + "instructor_form_" + std::to_string(::getpid()) + ".bin";
    std::ofstream(path, std::ios::binary) << bytes.substr(1);
    const Result loaded = run({"scenario-load", "{P}", path});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    const std::string ref = loaded.out.substr(0, loaded.out.find('\n'));
    ASSERT_EQ(ref.rfind("0x", 0), 0u) << loaded.out;
    const Result read = run({"scenario-read", ref});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("patient " + hex(patient_)), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("states 2"), std::string::npos) << read.out;
    EXPECT_EQ(run({"scenario-close", ref}).code, 0);
    // Bytes that are no scenario are refused by the engine, not taken for a time-out.
    std::ofstream(path, std::ios::binary) << std::string(64, '\x7F');
    const Result junk = run({"scenario-load", "{P}", path});
    EXPECT_EQ(junk.code, 1) << junk.out << junk.err;
    EXPECT_NE(junk.err.find("could not load"), std::string::npos) << junk.err;
    std::remove(path.c_str());
}

// Two instructors set one variable at the same time: the one whose value is refused is told
// "refused" (exit 1) every time, though the other's accepted change of the same variable is
// announced to it meanwhile; the other is told its own value done. The second instructor is a
// client of the test that sets the variable again and again while the tool runs.
TEST_F(InstructorCommands, TwoInstructorsOnOneVariableEachHearTheirOwnOutcome) {
    InstructorClient other;
    std::string error;
    ASSERT_TRUE(other.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        std::atomic<bool> done{false};
        std::atomic<int> accepted{0};
        std::thread busy([&] {
            while (!done.load()) {
                const instructor::VariableCommandResult r =
                    other.controlVariables(patient_, instructor::MODE_CHANGE, {{"HR_FACTOR", 1.25f, 0}}, false, kAnswer);
                if (r.status == instructor::CommandStatus::Done) ++accepted;
                std::this_thread::sleep_for(20ms);
            }
        });
        // Wait for the other instructor's changes to flow before the refused one is sent.
        for (auto deadline = std::chrono::steady_clock::now() + kAnswer;
             accepted.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        const Result refused = run({"set", "{P}", "HR_FACTOR", "0"});
        const Result own = run({"set", "{P}", "HR_FACTOR", "1.5"});
        done = true;
        busy.join();
        EXPECT_GT(accepted.load(), 0) << "the other instructor's changes were not taken";
        EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out.find("set HR_FACTOR"), std::string::npos) << "a refused value printed as done\n"
                                                                         << refused.out;
        EXPECT_EQ(own.code, 0) << own.out << own.err;
        EXPECT_NE(own.out.find("set HR_FACTOR 1.5"), std::string::npos) << own.out;
    }
    // The refused value never reached the patient.
    const float factor = valueNow("HR_FACTOR");
    EXPECT_TRUE(factor == 1.25f || factor == 1.5f) << factor;
    EXPECT_EQ(run({"set", "{P}", "HR_FACTOR", "1"}).code, 0);
}

// Each refusal is said as soon as the service has refused: with a time-out of 10 minutes, every
// command here ends well within 2 (a tool that waited its time-out out would not). (A command on
// a patient the service does not list still waits: a patient of another service is listed only
// once this one mirrors it.)
TEST_F(InstructorCommands, ARefusalEndsTheCommandAtOnce) {
    struct Refusal {
        std::vector<std::string> args;
        std::string said;  // in the error output
        std::string done = "";  // in the standard output: what was taken of a command refused in part
    };
    const std::string nobody = hex(0x7FF00000);
    // A patient opened and not started: its values do not move, a watch of it would wait for ever.
    const Result opened = run({"open", std::to_string(kProfile)});
    ASSERT_EQ(opened.code, 0) << opened.err;
    const std::string notStarted = opened.out.substr(0, opened.out.find('\n'));
    const float weightBefore = valueNow("PATIENT_WEIGHT");
    ASSERT_FALSE(std::isnan(weightBefore));
    const std::vector<Refusal> refusals = {
        {{"set", "{P}", "HR_FACTOR", "0"}, "did not take the set of HR_FACTOR"},
        {{"override", "{P}", "HR_FACTOR", "1000"}, "did not take the override of HR_FACTOR"},
        {{"ramp", "{P}", "HR_FACTOR", "0", "2000"}, "did not take the ramp of HR_FACTOR"},
        {{"fluids", "{P}", "user_cryi", "1e30"}, "did not take the fluids user_cryi"},
        // The refusal names the cause the tool knows, 0 to 5000 ml per command; a 4000 ml loss is
        // within it, past what the circulation can lose now, which the core service's log says.
        {{"fluids", "{P}", "user_cryi", "5001"}, "a volume must be from 0 to 5000 ml per command"},
        {{"fluids", "{P}", "user_cryi", "100000"}, "a volume must be from 0 to 5000 ml per command"},
        {{"fluids", "{P}", "user_vethv", "4000"},
         "did not take the fluids user_vethv 4000: the core service took none of it; the core service's log alone "
         "says the cause, in a WARNING \"Refused ...\" naming user_vethv (fluids)"},
        {{"drug", "{P}", "Adrenaline", "-1"}, "was not given Adrenaline -1"},
        {{"drug", "{P}", "Adrenaline", "1e7"}, "was not given Adrenaline 1e+07"},
        {{"drug", "{P}", "NoSuchDrugAtAll", "1"}, "was not given NoSuchDrugAtAll 1"},
        // Every patient holds its start's bookmark "PatientZero": the name is taken.
        {{"bookmark", "{P}", "PatientZero"}, "it has a bookmark of that name already (0x"},
        {{"log", nobody}, "has no patient " + nobody},
        {{"watch", notStarted, "HR"},
         "refused: watch: patient " + notStarted + " is not started (opened, not running); start it first"},
        // A count of events that only come once it runs would never be reached either.
        {{"events", notStarted, "--count", "1"},
         "refused: events: patient " + notStarted + " is not started (opened, not running); start it first"},
        // Refused in part: the value taken is said as taken, the one refused as refused.
        {{"set", "{P}", "PATIENT_WEIGHT", "81", "SACOMPLIANCE_FACTOR", "20"},
         "did not take the set of SACOMPLIANCE_FACTOR:", "{P} set PATIENT_WEIGHT 81\n"},
        {{"override", "{P}", "PATIENT_WEIGHT", "82", "SACOMPLIANCE_FACTOR", "20"},
         "did not take the override of SACOMPLIANCE_FACTOR:", "{P} override PATIENT_WEIGHT 82\n"},
        // The service sends no profile list: the patient list asked behind the request says so.
        {{"profiles"},
         "refused: profiles: the core service answers but did not carry out GetPatientProfileList: it sends no profile "
         "list"},
    };
    for (const Refusal& c : refusals) {
        std::vector<std::string> args = c.args;
        std::string line;
        for (std::string& a : args) {
            if (a == "{P}") a = hex(patient_);
            line += a + " ";
        }
        SCOPED_TRACE(line);
        std::vector<std::string> all{"--portbase", std::to_string(base_), "--timeout", "600"};
        all.insert(all.end(), args.begin(), args.end());
        Program p(all);
        const std::optional<int> code = p.wait(120s);
        if (!code.has_value()) {
            ADD_FAILURE() << "still waiting after 2 minutes\n" << p.err();
            continue;
        }
        EXPECT_EQ(*code, 1) << p.out() << p.err();
        EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
        if (c.done.empty()) continue;
        const std::string done = hex(patient_) + c.done.substr(3);
        EXPECT_NE(p.out().find(done), std::string::npos) << "out: " << p.out() << "\nerr: " << p.err();
        // What was taken is not among what was refused, and the patient holds it.
        const std::string name = done.substr(done.find(' ', done.find(' ') + 1) + 1);
        EXPECT_EQ(p.err().find(name.substr(0, name.find(' '))), std::string::npos) << p.err();
    }
    EXPECT_EQ(valueNow("PATIENT_WEIGHT"), 82.0f) << "the value taken of a command refused in part is not held";
    // The patient is the other tests' too: its weight released and put back.
    EXPECT_EQ(run({"reset-var", "{P}", "PATIENT_WEIGHT"}).code, 0);
    char weightText[32];
    std::snprintf(weightText, sizeof weightText, "%.9g", weightBefore);
    EXPECT_EQ(run({"set", "{P}", "PATIENT_WEIGHT", weightText}).code, 0);
    EXPECT_EQ(run({"stop", notStarted}).code, 0);
}

// A dose far below anything the drug model would notice is given and logged as given: the log
// row holds 1e-30, not 0.000000 (which reads as no dose). An ordinary dose keeps its usual form.
TEST_F(InstructorCommands, ATinyDoseIsLoggedAsGiven) {
    const std::string maxId = [] {
        auto rows = pellamartest::queryRows("Quorvane_Valdo", "SELECT COALESCE(MAX(id), 0) FROM log_message");
        return rows && !rows->empty() ? (*rows)[0][0] : std::string("0");
    }();
    const Result tiny = run({"drug", "{P}", "Adrenaline", "1e-30"});
    ASSERT_EQ(tiny.code, 0) << tiny.err;
    EXPECT_NE(tiny.out.find("Adrenaline 1e-30"), std::string::npos) << tiny.out;
    const Result ordinary = run({"drug", "{P}", "Adrenaline", "0.25"});
    ASSERT_EQ(ordinary.code, 0) << ordinary.err;
    // The drug rows (code 0x3000001) of the patient after the two commands, in order.
    std::vector<std::string> doses;
    for (auto deadline = std::chrono::steady_clock::now() + kEffect; std::chrono::steady_clock::now() < deadline;) {
        auto rows = pellamartest::queryRows("Quorvane_Valdo", "SELECT c4 FROM log_message WHERE id > " + maxId +
                                                                  " AND code = '50331649' AND ref = '" +
                                                                  std::to_string(patient_) + "' ORDER BY id");
        if (rows && rows->size() >= 2) {
            doses.clear();
            for (const auto& r : *rows) doses.push_back(r[0]);
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(doses.size(), 2u) << "the drug rows were not written";
    EXPECT_EQ(doses[0], "1e-30");
    EXPECT_EQ(doses[1], "0.250000");
}

// `log` ends by itself: at once with "no patient" (exit 1) for a patient the service does not
// have (a stopped patient, which the service lets go, too), and with "stopped" (exit 5) when the
// patient it follows stops.
TEST_F(InstructorCommands, TheLogOfAPatientEndsWhenThereIsNoneOrItStops) {
    const std::string nobody = hex(0x7FF00000);
    Program unknown({"--portbase", std::to_string(base_), "--timeout", "600", "log", nobody});
    const std::optional<int> unknownCode = unknown.wait(120s);
    ASSERT_TRUE(unknownCode.has_value()) << "log of no patient did not end\n" << unknown.err();
    EXPECT_EQ(*unknownCode, 1) << unknown.err();
    EXPECT_NE(unknown.err().find("has no patient " + nobody), std::string::npos) << unknown.err();

    const Result opened = run({"open", std::to_string(kProfile)});
    ASSERT_EQ(opened.code, 0) << opened.err;
    const std::string second = opened.out.substr(0, opened.out.find('\n'));
    ASSERT_EQ(run({"start", second}).code, 0);
    Program log({"--portbase", std::to_string(base_), "--timeout", "600", "log", second});
    ASSERT_TRUE(log.waitForOutput("class,code,log code", kAnswer)) << log.err();
    const Result stopped = run({"stop", second});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    const std::optional<int> code = log.wait(120s);
    ASSERT_TRUE(code.has_value()) << "log went on after the patient's stop\n" << log.err();
    EXPECT_EQ(*code, 5) << log.err();
    EXPECT_NE(log.err().find("patient " + second + " stopped"), std::string::npos) << log.err();

    // Asked again for the stopped patient, which the service no longer has: it ends at once too.
    Program again({"--portbase", std::to_string(base_), "--timeout", "600", "log", second});
    const std::optional<int> againCode = again.wait(120s);
    ASSERT_TRUE(againCode.has_value()) << "log of a stopped patient did not end\n" << again.err();
    EXPECT_EQ(*againCode, 1) << again.out() << again.err();
    EXPECT_NE(again.err().find("has no patient " + second), std::string::npos) << again.err();
}

// Every patient's events reach a connection that subscribed the application events (the
// subscription is one for all patients): watch shows only those of the patient it follows.
TEST_F(InstructorCommands, WatchShowsOnlyTheWatchedPatientsEvents) {
    Program watch({"--portbase", std::to_string(base_), "--timeout", "60", "watch", hex(patient_), "HR"});
    ASSERT_TRUE(watch.waitForOutput("seconds,patient,variable,value", kAnswer)) << watch.err();
    // Another patient is opened, started, given a drug and stopped while watch runs.
    const Result opened = run({"open", std::to_string(kProfile)});
    ASSERT_EQ(opened.code, 0) << opened.err;
    const std::string other = opened.out.substr(0, opened.out.find('\n'));
    ASSERT_EQ(run({"start", other}).code, 0);
    ASSERT_EQ(run({"drug", other, "Adrenaline", "0.1"}).code, 0);
    ASSERT_EQ(run({"stop", other}).code, 0);
    // Then the watched patient's own drug, until its event is seen (after the other's, which came first).
    const auto deadline = std::chrono::steady_clock::now() + kEffect;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        const Result r = run({"drug", "{P}", "Adrenaline", "0.1"});
        ASSERT_EQ(r.code, 0) << r.err;
        seen = watch.waitForOutput("event drug given (32) patient " + hex(patient_), 5s);
    }
    EXPECT_TRUE(seen) << watch.out();
    watch.interrupt();
    EXPECT_EQ(watch.wait(kAnswer), 0) << watch.err();
    EXPECT_EQ(watch.out().find("patient " + other), std::string::npos) << watch.out();
    // A running patient is not said paused.
    EXPECT_EQ(watch.err().find("is paused"), std::string::npos) << watch.err();
}

// A wrong argument is named with what it accepts, before the usage text (exit 2).
TEST_F(InstructorCommands, AWrongArgumentIsNamedWithItsRange) {
    struct Bad {
        std::vector<std::string> args;
        std::string named;  // the naming line starts so
        std::string range;  // and says what is accepted
    };
    const std::string period = "a decimal whole number of ms from 1 to 2147483";
    const std::string duration = "a decimal whole number of ms from 0 to 86400000 (a patient's whole session)";
    const std::string number =
        "a finite decimal number a float holds: 0, or of magnitude from about 1.4e-45 (the smallest subnormal float) "
        "to about 3.4e38";
    const std::vector<Bad> cases = {
        {{"--period-ms", "0", "patients"}, "bad argument: --period-ms \"0\"", period},
        {{"--period-ms", "-5", "patients"}, "bad argument: --period-ms \"-5\"", period},
        {{"--period-ms", "2147483647", "patients"}, "bad argument: --period-ms \"2147483647\"", period},
        {{"--period-ms", "1e30", "patients"}, "bad argument: --period-ms \"1e30\"", period},
        {{"watch", "{P}", "HR", "--period-ms", "0"}, "bad argument: --period-ms \"0\"", period},
        {{"watch", "{P}", "HR", "--period-ms", "2147484"}, "bad argument: --period-ms \"2147484\"", period},
        {{"set", "{P}", "HR_FACTOR", "nan"}, "bad argument: the value of HR_FACTOR \"nan\"", number},
        {{"set", "{P}", "HR_FACTOR", "inf"}, "bad argument: the value of HR_FACTOR \"inf\"", number},
        {{"ramp", "{P}", "HR_FACTOR", "1", "-5"}, "bad argument: the ramp's ms \"-5\"", duration},
        {{"ramp", "{P}", "HR_FACTOR", "1", "1e30"}, "bad argument: the ramp's ms \"1e30\"", duration},
        {{"ramp", "{P}", "HR_FACTOR", "-inf", "10"}, "bad argument: the ramp's value \"-inf\"", number},
        {{"fluids", "{P}", "user_cryi", "100", "-5"}, "bad argument: the fluids' ms \"-5\"", duration},
        {{"fluids", "{P}", "user_cryi", "100", "1e30"}, "bad argument: the fluids' ms \"1e30\"", duration},
        {{"fluids", "{P}", "user_cryi", "100", "86400001"}, "bad argument: the fluids' ms \"86400001\"", duration},
        {{"ramp", "{P}", "HR_FACTOR", "1", "2147483647"}, "bad argument: the ramp's ms \"2147483647\"", duration},
        {{"fluids", "{P}", "user_cryi", "nan"}, "bad argument: the fluids' volume \"nan\"", number + ", of ml"},
    };
    for (const Bad& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.named, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("(accepted: " + c.range + ")"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: pellamar-instructor"), std::string::npos) << r.err;
    }
    // The help states both ends of the period.
    const Result help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("period 1 to 2147483 ms"), std::string::npos) << help.out;
}

// The core service stopped (SIGTERM) while log and events follow a patient: each ends with the
// patient's stop (5) when its stop came, or says the core service went away (4); never a silent
// refusal. Several rounds, as the order of the stop and the close varies.
TEST(InstructorFollowEnd, TheServiceStoppedWhileLogAndEventsFollowAPatient) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0') << "No database server: the system tests need the private MariaDB.";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int32_t base = pellamartest::freePortBase();
        ASSERT_NE(base, 0);
        const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".69";
        pellamartest::PellamarProcess service;
        ASSERT_TRUE(service.start(
            {"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(service, 120s));
        auto tool = [base](std::vector<std::string> args) {
            std::vector<std::string> all{"--portbase", std::to_string(base), "--timeout", "60"};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        };
        Program open(tool({"open", std::to_string(kProfile)}));
        ASSERT_EQ(open.wait(300s), 0) << open.err();
        const std::string patient = open.out().substr(0, open.out().find('\n'));
        Program start(tool({"start", patient}));
        ASSERT_EQ(start.wait(300s), 0) << start.err();
        Program log(tool({"log", patient}));
        Program events(tool({"events", patient}));
        ASSERT_TRUE(log.waitForOutput("class,code,log code", kAnswer)) << log.err();
        ASSERT_TRUE(events.waitForOutput("source,code,subject,name", kAnswer)) << events.err();
        service.signal(SIGTERM);
        for (Program* p : {&log, &events}) {
            const std::optional<int> code = p->wait(300s);
            ASSERT_TRUE(code.has_value()) << "still following after the service stopped\n" << p->err();
            const bool stopped = p->err().find("patient " + patient + " stopped") != std::string::npos;
            const bool gone = p->err().find("the core service went away (connection closed)") != std::string::npos;
            EXPECT_TRUE((*code == 5 && stopped) || (*code == 4 && gone)) << *code << "\n" << p->out() << p->err();
            // events printed the stop: it ends as the patient's stop.
            if (p == &events && p->out().find("app,276," + patient) != std::string::npos) {
                EXPECT_EQ(*code, 5);
            }
        }
        service.waitExit(120s);
    }
}

TEST_F(InstructorCommands, ASilentPeerIsATimeOutAndHelpIsNoError) {
    // A listener that never answers the session request.
    const int32_t port = pellamartest::freePortBase();
    ASSERT_NE(port, 0);
    const int silent = pellamartest::bindLoopback(SOCK_STREAM, static_cast<uint16_t>(port + 57));
    ASSERT_GE(silent, 0);
    ::listen(silent, 4);
    Program p({"--portbase", std::to_string(port), "--timeout", "2", "patients"});
    EXPECT_EQ(p.wait(kAnswer), 4) << p.err();
    EXPECT_NE(p.err().find("no answer"), std::string::npos) << p.err();
    ::close(silent);

    for (const char* program : {INSTRUCTOR_PROGRAM, MANNEQUIN_PROGRAM}) {
        SCOPED_TRACE(program);
        std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("--help"), nullptr};
        pid_t pid = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace

}  // namespace instructor_commands_system_test
