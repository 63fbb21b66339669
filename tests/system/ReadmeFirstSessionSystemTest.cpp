// The README's first instructor session, run as the README prints it against a started Pellamar.
//
// The commands are read from the README of the source tree (the first ```console block under
// "## A first session"): an edit of the README changes what is run here. Each command must end
// with status 0 and print what the README says it prints (the watch: the values it names, as
// many as its count, each a number); a second application, connected beside it, checks the
// effects: the opened patient is listed, the drug reaches the patient's events, the scenario is
// the engine's for that patient, and the stop ends the patient.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace readme_session_test {

using namespace std::chrono_literals;

constexpr auto kStartup = 180s;
constexpr auto kAnswer = 30s;

// One command of the session: its words after "$c", and the lines the README shows it printing.
struct Step {
    std::string line;  // as the README has it, for messages
    std::vector<std::string> words;
    std::vector<std::string> printed;
};

std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Reads the session out of the README's text. `tool` receives what "c=" names. An empty result
// with `error` set when the README holds no such block or a line the session cannot run.
std::vector<Step> parseFirstSession(const std::string& readme, std::string* tool, std::string* error) {
    std::istringstream in(readme);
    std::string line;
    bool inSection = false, inBlock = false, done = false;
    std::vector<Step> steps;
    while (!done && std::getline(in, line)) {
        if (!inBlock && line.rfind("## ", 0) == 0) {
            if (inSection) break;
            inSection = line == "## A first session";
            continue;
        }
        if (!inSection) continue;
        if (!inBlock) {
            inBlock = line == "```console";
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            done = true;
            continue;
        }
        if (line.rfind("$ ", 0) != 0) {
            if (steps.empty()) {
                *error = "output before any command: " + line;
                return {};
            }
            steps.back().printed.push_back(line);
            continue;
        }
        std::string command = line.substr(2);
        const size_t comment = command.find(" #");
        if (comment != std::string::npos) command.erase(comment);
        while (!command.empty() && command.back() == ' ') command.pop_back();
        if (command.rfind("c=", 0) == 0) {
            *tool = command.substr(2);
            continue;
        }
        if (command.rfind("$c ", 0) != 0) {
            *error = "a command that is not the instructor tool's: " + line;
            return {};
        }
        steps.push_back(Step{line, splitWords(command.substr(3)), {}});
    }
    if (!done) {
        *error = "no ```console block (closed) under \"## A first session\"";
        return {};
    }
    return steps;
}

// The tool's command word: the first word that is neither an option nor an option's value.
std::string verbOf(const std::vector<std::string>& words) {
    static const std::set<std::string> withValue = {"--host", "--port", "--portbase", "--timeout", "--period-ms"};
    for (size_t i = 0; i < words.size(); ++i) {
        if (withValue.count(words[i]) != 0) {
            ++i;
            continue;
        }
        if (words[i].rfind("--", 0) == 0) continue;
        return words[i];
    }
    return "";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool parseId(const std::string& text, int32_t* id) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || end == nullptr || *end != '\0' || v < 0 || v > INT32_MAX) return false;
    *id = static_cast<int32_t>(v);
    return true;
}

std::string readReadme() {
    std::ifstream in(std::string(PELLAMAR_SOURCE_DIR) + "/README.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReadmeFirstSessionParse, ReadsCommandsAndWhatTheyPrintAndRefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        const char* readme;
        size_t steps;  // 0: refused
    };
    const Case cases[] = {
        {"two commands, one printing two lines",
         "## A first session\n```console\n$ c=x/pellamar-instructor\n$ $c --portbase 55500 open 6  # note\n"
         "0x1\n0x2\n$ $c --portbase 55500 stop 0x1\n```\n",
         2},
        {"no block", "## A first session\ntext\n## Next\n```console\n$ $c open 6\n```\n", 0},
        {"a block left open", "## A first session\n```console\n$ $c open 6\n", 0},
        {"another program", "## A first session\n```console\n$ ls\n```\n", 0},
        {"output first", "## A first session\n```console\nhello\n$ $c open 6\n```\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tool, error;
        const auto steps = parseFirstSession(c.readme, &tool, &error);
        EXPECT_EQ(steps.size(), c.steps) << error;
        if (c.steps == 0) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(tool, "x/pellamar-instructor");
        EXPECT_EQ(steps[0].words, (std::vector<std::string>{"--portbase", "55500", "open", "6"}));
        EXPECT_EQ(steps[0].printed, (std::vector<std::string>{"0x1", "0x2"}));
        EXPECT_EQ(verbOf(steps[1].words), "stop");
    }
}

class ReadmeFirstSession : public ::testing::Test {
protected:
    void TearDown() override {
        observer.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(std::chrono::seconds(90)), 0) << p.output();
    }
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient observer;
};

TEST_F(ReadmeFirstSession, EveryCommandSucceedsPrintsWhatTheReadmeShowsAndActs) {
    std::string tool, error;
    const std::vector<Step> steps = parseFirstSession(readReadme(), &tool, &error);
    ASSERT_FALSE(steps.empty()) << "README.md: " << error;
    // The session is run with the tool this build made, on a port base of its own.
    EXPECT_EQ(tool, "build/release/tools/instructor/pellamar-instructor") << "the README's c= line";
    std::set<std::string> verbs;
    for (const Step& s : steps) verbs.insert(verbOf(s.words));
    for (const char* needed : {"open", "start", "watch", "drug", "scenario-open", "scenario-start", "stop"}) {
        EXPECT_EQ(verbs.count(needed), 1u) << "the first session shows no " << needed;
    }

    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    const std::string group =
        "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".102";
    // As scripts/run starts it, on the test's own ports and group.
    launched = p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group});
    ASSERT_TRUE(launched);
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    ASSERT_TRUE(observer.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error))
        << error << "\n" << p.output();

    int32_t patient = instructor::NO_ID;
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        SCOPED_TRACE("README: " + step.line);
        // The README's port base (scripts/run's) becomes the test's; runTool names it.
        std::vector<std::string> words = step.words;
        bool hadBase = false;
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != "--portbase") continue;
            hadBase = true;
            words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
            break;
        }
        ASSERT_TRUE(hadBase) << "each command names scripts/run's --portbase";
        std::string arguments;
        for (const std::string& w : words) arguments += (arguments.empty() ? "" : " ") + w;
        const std::string verb = verbOf(words);

        const systemtest::ToolRun r = systemtest::runTool(base, arguments, "readme-step" + std::to_string(n));
        ASSERT_EQ(r.code, 0) << r.out << r.err << "\n" << p.output();

        // What the README shows: standard output, and the "# " lines the tool writes to standard
        // error beside it.
        std::vector<std::string> shownOut, shownErr;
        for (const std::string& l : step.printed) (l.rfind("# ", 0) == 0 ? shownErr : shownOut).push_back(l);
        const std::vector<std::string> out = linesOf(r.out);
        if (verb == "watch") {
            // Values change from run to run: the header, then as many values as the count asks
            // for, each a number, every variable named among them.
            ASSERT_FALSE(shownOut.empty());
            ASSERT_FALSE(out.empty()) << r.err;
            EXPECT_EQ(out[0], shownOut[0]);
            EXPECT_EQ(out.size(), shownOut.size()) << r.out;
            std::set<std::string> named, seen;
            for (size_t i = 0; i < words.size(); ++i) {
                if (words[i] != verb || i + 2 >= words.size()) continue;
                std::istringstream list(words[i + 2]);
                for (std::string v; std::getline(list, v, ',');) named.insert(v);
                break;
            }
            ASSERT_FALSE(named.empty());
            for (size_t i = 1; i < out.size(); ++i) {
                const auto fields = [&] {
                    std::vector<std::string> f;
                    std::istringstream l(out[i]);
                    for (std::string x; std::getline(l, x, ',');) f.push_back(x);
                    return f;
                }();
                ASSERT_EQ(fields.size(), 4u) << out[i];
                EXPECT_EQ(named.count(fields[2]), 1u) << out[i];
                char* end = nullptr;
                const double value = std::strtod(fields[3].c_str(), &end);
                EXPECT_TRUE(*end == '\0' && std::isfinite(value)) << out[i];
                seen.insert(fields[2]);
            }
            EXPECT_EQ(seen, named) << r.out;
            for (const std::string& e : shownErr) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(out, shownOut) << "stdout:\n" << r.out << "stderr:\n" << r.err;
        }

        // The effects, as another application sees them.
        if (verb == "open") {
            ASSERT_FALSE(out.empty());
            ASSERT_TRUE(parseId(out[0], &patient)) << r.out;
            const auto list = observer.listPatients(kAnswer);
            ASSERT_TRUE(list.has_value());
            bool listed = false;
            for (const auto& e : *list) listed = listed || e.id == patient;
            EXPECT_TRUE(listed) << "the opened patient is listed";
            ASSERT_TRUE(observer.subscribeEvents(patient));
        } else if (verb == "drug") {
            // The patient's event 32 names the drug given.
            const auto given = observer.waitFor(
                [patient](const instructor::AppMessage& m) {
                    int32_t id = 0;
                    return m.protocol == 1 && m.category == 3 && m.code == 32 && m.integer(0, &id) && id == patient;
                },
                kAnswer);
            EXPECT_TRUE(given.has_value()) << "no drug event reached another application\n" << p.output();
        } else if (verb == "scenario-open" || verb == "scenario-start") {
            int32_t ref = 0;
            ASSERT_TRUE(parseId(verb == "scenario-open" ? out.at(0) : words.back(), &ref)) << step.line;
            const auto scenarios = observer.scenarioList(kAnswer);
            ASSERT_TRUE(scenarios.has_value());
            bool ours = false;
            for (const auto& s : *scenarios) ours = ours || (s.ref == ref && s.patientId == patient);
            EXPECT_TRUE(ours) << "the scenario is the engine's, on the session's patient";
        } else if (verb == "stop") {
            const auto stopped = observer.waitFor(
                [patient](const instructor::AppMessage& m) {
                    int32_t id = 0;
                    return m.protocol == 1 && m.category == 3 && m.code == 276 && m.integer(0, &id) && id == patient;
                },
                kAnswer);
            EXPECT_TRUE(stopped.has_value()) << "no stop event reached another application\n" << p.output();
        }
    }
    ASSERT_NE(patient, instructor::NO_ID) << "the session opened no patient";
    const auto list = observer.listPatients(kAnswer);
    ASSERT_TRUE(list.has_value());
    for (const auto& e : *list) EXPECT_NE(e.id, patient) << "the stopped patient is still listed";
}

}  // namespace readme_session_test
