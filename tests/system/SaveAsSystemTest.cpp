// A patient saved with pellamar-instructor's save-as and save against a running Pellamar: the
// stored profile it is saved into holds the values the instructor set of the variables the
// patient's profile carries (a physiology factor, a body temperature, a sound volume), and a
// patient opened from the new profile holds them again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace save_as_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo keeps its profiles
constexpr int32_t kRestingAdultProfile = 6;       // its reflex rows are copied into the test's profile

std::optional<std::vector<std::vector<std::string>>> rows(const std::string& statement) {
    return pellamartest::queryRows(kDatabase, statement);
}
std::string sql(const std::string& statement) {
    auto r = rows(statement);
    if (!r) return "<failed>";
    return r->empty() || (*r)[0].empty() ? "<none>" : (*r)[0][0];
}

// The variables of the test's profile, the values the instructor sets on the first patient and
// those set on the patient opened from the saved profile before its save.
struct Variable {
    const char* name;
    float stored;
    float setFirst;
    float setSecond;
};
const Variable kVariables[] = {
    {"HR_FACTOR", 1.0f, 1.3f, 1.1f},
    {"BODY_TEMP", 37.0f, 38.5f, 36.5f},
    {"SPEECHVOICE_VOL", 20.0f, 45.0f, 30.0f},
};

// Profiles made by the test (its own names), removed again with everything they hold.
class Profiles {
public:
    explicit Profiles(const std::string& stem) : stem_(stem) {}
    ~Profiles() {
        const std::string of = "(SELECT id FROM patient WHERE name LIKE '" + stem_ + "%')";
        sql("DELETE FROM patient_parameter WHERE patient_id IN " + of);
        sql("DELETE FROM patient_reflex WHERE patient_id IN " + of);
        sql("DELETE FROM patient_drug_state WHERE patient_id IN " + of);
        sql("DELETE FROM patient WHERE name LIKE '" + stem_ + "%'");
    }
    // A profile named stem + tag holding PATIENT_WEIGHT 70 and the variables' stored values.
    int32_t make(const std::string& tag) {
        const std::string name = stem_ + tag;
        if (sql("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name + "', 0, 1)") != "<none>")
            return 0;
        const std::string id = idOf(name);
        if (id.empty()) return 0;
        std::string values = "INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + id +
                             ", 'PATIENT_WEIGHT', 70, 0)";
        for (const Variable& v : kVariables)
            values += ", (" + id + ", '" + v.name + "', " + std::to_string(v.stored) + ", 1)";
        const std::string reflex = "INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, "
                                   "p11, p12) SELECT " + id + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 "
                                   "FROM patient_reflex WHERE patient_id = " + std::to_string(kRestingAdultProfile);
        if (sql(values) != "<none>" || sql(reflex) != "<none>") return 0;
        return std::atoi(id.c_str());
    }
    static std::string idOf(const std::string& name) {
        const std::string id = sql("SELECT MAX(id) FROM patient WHERE name = '" + name + "'");
        return id == "<none>" || id == "<failed>" || id == "<NULL>" || id == "NULL" ? std::string() : id;
    }
    const std::string& stem() const { return stem_; }

private:
    std::string stem_;
};

std::string hex(int32_t id) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", static_cast<uint32_t>(id));
    return t;
}

// The stored value of each variable of profile `id` (absent: not stored).
std::map<std::string, float> storedValues(int32_t id) {
    std::map<std::string, float> out;
    auto r = rows("SELECT name, value FROM patient_parameter WHERE patient_id = " + std::to_string(id));
    if (!r) return out;
    for (const auto& row : *r)
        if (row.size() >= 2) out[row[0]] = std::strtof(row[1].c_str(), nullptr);
    return out;
}

class SaveAsSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 96, seconds(180)));
        launched = true;
        std::string error;
        ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // Opens and starts a patient from `profile`.
    int32_t openAndStart(int32_t profile) {
        auto opened = client.openFromProfile(profile, kAnswer);
        EXPECT_TRUE(opened && *opened != instructor::NO_ID) << "no patient of profile " << profile << "\n" << p.output();
        if (!opened || *opened == instructor::NO_ID) return instructor::NO_ID;
        auto started = client.start(*opened, kAnswer);
        EXPECT_TRUE(started && *started == 1) << p.output();
        return *opened;
    }
    // Sets the variables with the tool's set and waits until the patient reads them back.
    void setAndReadBack(int32_t patient, float Variable::*which) {
        std::string arguments = "set " + hex(patient);
        for (const Variable& v : kVariables) arguments += std::string(" ") + v.name + " " + std::to_string(v.*which);
        const systemtest::ToolRun set = systemtest::runTool(base, arguments, "save-as-set");
        ASSERT_EQ(set.code, 0) << arguments << "\n" << set.out << set.err;
        for (const Variable& v : kVariables) EXPECT_NEAR(readValue(patient, v.name, v.*which), v.*which, 1e-4f) << v.name;
    }
    float readValue(int32_t patient, const char* name, float expected = NAN) {
        float value = NAN;
        for (auto deadline = steady_clock::now() + seconds(30); steady_clock::now() < deadline;) {
            auto r = client.subscribe(patient, {name}, 1000000, kAnswer);
            if (r && r->size() == 1) value = (*r)[0].value;
            if (std::isnan(expected) || std::fabs(value - expected) < 1e-4f) break;
            std::this_thread::sleep_for(milliseconds(300));
        }
        return value;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

TEST_F(SaveAsSystem, SaveAsAndSaveStoreTheInstructorsValuesAndTheNewProfileOpensWithThem) {
    Profiles profiles("Save as test " + std::to_string(::getpid()) + "-" +
                      std::to_string(steady_clock::now().time_since_epoch().count()) + " ");
    const int32_t source = profiles.make("source");
    ASSERT_GT(source, 0) << "the profile rows could not be made";

    const int32_t first = openAndStart(source);
    ASSERT_NE(first, instructor::NO_ID);
    for (const Variable& v : kVariables) ASSERT_NEAR(readValue(first, v.name, v.stored), v.stored, 1e-4f) << v.name;
    ASSERT_NO_FATAL_FAILURE(setAndReadBack(first, &Variable::setFirst));

    // save-as: a new profile holding the values set.
    const std::string savedName = profiles.stem() + "saved";
    const systemtest::ToolRun saved =
        systemtest::runTool(base, "save-as " + hex(first) + " \"" + savedName + "\"", "save-as");
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err << p.output();
    const std::string savedId = Profiles::idOf(savedName);
    ASSERT_FALSE(savedId.empty()) << "no profile named " << savedName;
    const int32_t newProfile = std::atoi(savedId.c_str());
    std::map<std::string, float> stored = storedValues(newProfile);
    for (const Variable& v : kVariables) {
        ASSERT_EQ(stored.count(v.name), 1u) << v.name << " was not saved";
        EXPECT_NEAR(stored[v.name], v.setFirst, 1e-4f) << v.name;
    }
    EXPECT_NEAR(stored["PATIENT_WEIGHT"], 70.0f, 1e-4f);

    // A patient opened from it holds them.
    const int32_t second = openAndStart(newProfile);
    ASSERT_NE(second, instructor::NO_ID);
    for (const Variable& v : kVariables) EXPECT_NEAR(readValue(second, v.name, v.setFirst), v.setFirst, 1e-4f) << v.name;

    // save: into the profile the patient was opened from.
    ASSERT_NO_FATAL_FAILURE(setAndReadBack(second, &Variable::setSecond));
    const systemtest::ToolRun resaved = systemtest::runTool(base, "save " + hex(second), "save");
    ASSERT_EQ(resaved.code, 0) << resaved.out << resaved.err << p.output();
    EXPECT_NE(resaved.out.find("saved"), std::string::npos) << resaved.out;
    stored = storedValues(newProfile);
    for (const Variable& v : kVariables) EXPECT_NEAR(stored[v.name], v.setSecond, 1e-4f) << v.name;
    // The source profile keeps what it held.
    stored = storedValues(source);
    for (const Variable& v : kVariables) EXPECT_NEAR(stored[v.name], v.stored, 1e-4f) << v.name;
}

// A value set and read back is the patient's, whether or not the patient's clock runs: saved or
// bookmarked at once, a patient that is paused, or opened and not started, keeps what the
// instructor set. (Their values pass to the physiology on the patient's ticks, which stop with
// its clock.)
TEST_F(SaveAsSystem, WhatWasSetIsSavedAndBookmarkedAtOnceWhetherThePatientRunsOrNot) {
    Profiles profiles("Save as test " + std::to_string(::getpid()) + "-" +
                      std::to_string(steady_clock::now().time_since_epoch().count()) + " ");
    const int32_t source = profiles.make("source");
    ASSERT_GT(source, 0) << "the profile rows could not be made";
    enum class State { Running, Paused, OpenedOnly };
    const struct {
        State state;
        const char* label;
    } cases[] = {{State::Running, "running"}, {State::Paused, "paused"}, {State::OpenedOnly, "opened, not started"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto opened = client.openFromProfile(source, kAnswer);
        ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
        const int32_t patient = *opened;
        if (c.state != State::OpenedOnly) {
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
            for (const Variable& v : kVariables) ASSERT_NEAR(readValue(patient, v.name, v.stored), v.stored, 1e-4f);
        }
        if (c.state == State::Paused) {
            const systemtest::ToolRun paused = systemtest::runTool(base, "pause " + hex(patient), "save-as-pause");
            ASSERT_EQ(paused.code, 0) << paused.out << paused.err;
        }
        ASSERT_NO_FATAL_FAILURE(setAndReadBack(patient, &Variable::setFirst));
        // Saved as at once: the new profile holds what was set.
        const std::string name = profiles.stem() + "at once " + std::to_string(static_cast<int>(c.state));
        const systemtest::ToolRun saved =
            systemtest::runTool(base, "save-as " + hex(patient) + " \"" + name + "\"", "save-as-at-once");
        ASSERT_EQ(saved.code, 0) << saved.out << saved.err << p.output();
        const std::string savedId = Profiles::idOf(name);
        ASSERT_FALSE(savedId.empty()) << "no profile named " << name;
        std::map<std::string, float> stored = storedValues(std::atoi(savedId.c_str()));
        for (const Variable& v : kVariables) EXPECT_NEAR(stored[v.name], v.setFirst, 1e-4f) << v.name << " saved as";
        const std::string stop = "stop " + hex(patient);
        if (c.state == State::OpenedOnly) {
            EXPECT_EQ(systemtest::runTool(base, stop, "save-as-stop").code, 0);
            continue;
        }
        // Bookmarked at once, set again, rewound: the bookmark's values come back.
        const systemtest::ToolRun mark = systemtest::runTool(base, "bookmark " + hex(patient) + " marked", "save-as-mark");
        ASSERT_EQ(mark.code, 0) << mark.out << mark.err;
        const int32_t bookmark = static_cast<int32_t>(std::strtoul(mark.out.c_str(), nullptr, 0));
        ASSERT_NO_FATAL_FAILURE(setAndReadBack(patient, &Variable::setSecond));
        const systemtest::ToolRun rewound =
            systemtest::runTool(base, "rewind " + hex(patient) + " " + hex(bookmark), "save-as-rewind");
        ASSERT_EQ(rewound.code, 0) << mark.out << rewound.out << rewound.err << p.output();
        for (const Variable& v : kVariables)
            EXPECT_NEAR(readValue(patient, v.name, v.setFirst), v.setFirst, 1e-4f) << v.name << " after the rewind";
        EXPECT_EQ(systemtest::runTool(base, stop, "save-as-stop").code, 0);
    }
}

// What the tool's `set` said was set (its lines "<patient> set <NAME> <value>"), by name.
std::map<std::string, float> saidSet(const std::string& out) {
    std::map<std::string, float> said;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        char id[32] = {}, word[16] = {}, name[64] = {};
        float value = NAN;
        if (std::sscanf(out.substr(at, end - at).c_str(), "%31s %15s %63s %f", id, word, name, &value) == 4 &&
            std::string(word) == "set")
            said[name] = value;
        at = end + 1;
    }
    return said;
}

// What the tool said was set is the patient's once the tool has said it: a save-as, a bookmark
// or a rewind asked for at once (no read-back between) finds it. The tool's answer is the
// patient's change event; the change must be in the patient's values when it is sent, else a
// request made at once may read the values from before it, or be overtaken by it (a set before a
// rewind landing after the rewind). Eight rounds on one running patient, each with its own
// values: a physiology factor and the mannequin's body temperature and sound volume.
TEST_F(SaveAsSystem, WhatTheToolSaidWasSetIsSavedBookmarkedAndRewoundAtOnce) {
    Profiles profiles("Save as test " + std::to_string(::getpid()) + "-" +
                      std::to_string(steady_clock::now().time_since_epoch().count()) + " ");
    const int32_t source = profiles.make("source");
    ASSERT_GT(source, 0) << "the profile rows could not be made";
    const int32_t patient = openAndStart(source);
    ASSERT_NE(patient, instructor::NO_ID);
    for (const Variable& v : kVariables) ASSERT_NEAR(readValue(patient, v.name, v.stored), v.stored, 1e-4f) << v.name;

    // Sets the values with the tool and returns what it said was set (every variable, as asked).
    auto set = [&](const std::map<std::string, float>& values, const char* what) {
        std::string arguments = "set " + hex(patient);
        for (const auto& [name, value] : values) arguments += " " + name + " " + std::to_string(value);
        const systemtest::ToolRun run = systemtest::runTool(base, arguments, what);
        EXPECT_EQ(run.code, 0) << arguments << "\n" << run.out << run.err;
        const std::map<std::string, float> said = saidSet(run.out);
        for (const auto& [name, value] : values) {
            const auto it = said.find(name);
            if (it == said.end()) {
                ADD_FAILURE() << name << " not said set: " << run.out;
            } else {
                EXPECT_NEAR(it->second, value, 1e-4f) << name << ": " << run.out;
            }
        }
        return said;
    };
    // Saves the patient as a new profile and gives its stored values.
    auto saveAs = [&](const std::string& tag) {
        const std::string name = profiles.stem() + tag;
        const systemtest::ToolRun saved =
            systemtest::runTool(base, "save-as " + hex(patient) + " \"" + name + "\"", "said-set-save-as");
        EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
        const std::string id = Profiles::idOf(name);
        EXPECT_FALSE(id.empty()) << "no profile named " << name;
        return id.empty() ? std::map<std::string, float>() : storedValues(std::atoi(id.c_str()));
    };
    auto expectHeld = [](const std::map<std::string, float>& held, const std::map<std::string, float>& said,
                         const char* where) {
        for (const auto& [name, value] : said) {
            const auto it = held.find(name);
            ASSERT_NE(it, held.end()) << name << " not " << where;
            EXPECT_NEAR(it->second, value, 1e-4f) << name << " " << where;
        }
    };

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::map<std::string, float> marked = {{"HR_FACTOR", 1.04f + 0.04f * static_cast<float>(round)},
                                                     {"BODY_TEMP", 36.3f + 0.3f * static_cast<float>(round)},
                                                     {"SPEECHVOICE_VOL", 25.0f + 5.0f * static_cast<float>(round)}};
        const std::map<std::string, float> later = {
            {"HR_FACTOR", 0.9f}, {"BODY_TEMP", 35.5f}, {"SPEECHVOICE_VOL", 10.0f}};
        // Set, then saved as at once.
        const std::map<std::string, float> said = set(marked, "said-set");
        expectHeld(saveAs("round " + std::to_string(round)), said, "saved as after the set");
        // Bookmarked at once; set again, rewound at once: the bookmark's values, not the later set.
        const systemtest::ToolRun mark =
            systemtest::runTool(base, "bookmark " + hex(patient) + " \"round " + std::to_string(round) + "\"",
                                "said-set-mark");
        ASSERT_EQ(mark.code, 0) << mark.out << mark.err;
        const int32_t bookmark = static_cast<int32_t>(std::strtoul(mark.out.c_str(), nullptr, 0));
        set(later, "said-set-later");
        const systemtest::ToolRun rewound =
            systemtest::runTool(base, "rewind " + hex(patient) + " " + hex(bookmark), "said-set-rewind");
        ASSERT_EQ(rewound.code, 0) << mark.out << rewound.out << rewound.err << p.output();
        std::map<std::string, float> read;
        for (const auto& entry : said) read[entry.first] = readValue(patient, entry.first.c_str());
        expectHeld(read, said, "read after the rewind");
        expectHeld(saveAs("round " + std::to_string(round) + " rewound"), said, "saved as after the rewind");
    }
    EXPECT_EQ(systemtest::runTool(base, "stop " + hex(patient), "said-set-stop").code, 0);
}

}  // namespace

}  // namespace save_as_system_test
