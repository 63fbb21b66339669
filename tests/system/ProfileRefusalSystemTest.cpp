// A stored profile with values a patient refuses, opened with pellamar-instructor against a
// running Pellamar: the profile is refused whole. The tool says so and exits 6, no patient is
// opened from it, and the service's log names each refused value and the profile. The same
// profile with its values in range opens, and the patient carries the stored values.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DataIdentifier.h"
#include "ModelWiring.h"
#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "Models.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"

namespace profile_refusal_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo keeps its profiles
constexpr int32_t kRestingAdultProfile = 6;       // its reflex rows are copied into the test's profiles

std::string sql(const std::string& statement) {
    auto rows = pellamartest::queryRows(kDatabase, statement);
    if (!rows) return "<failed>";
    return rows->empty() || (*rows)[0].empty() ? "<none>" : (*rows)[0][0];
}

// A profile row of its own (a unique name) holding PATIENT_WEIGHT 70 and the given PEEP and SF,
// with the resting adult's reflex rows; removed again with everything it holds.
class StoredProfile {
public:
    StoredProfile(const std::string& tag, float peep, float sf) {
        name_ = "Profile refusal test " + tag + " " + std::to_string(::getpid()) + "-" +
                std::to_string(steady_clock::now().time_since_epoch().count());
        if (sql("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name_ + "', 0, 1)") != "<none>")
            return;
        const std::string id = sql("SELECT MAX(id) FROM patient WHERE name = '" + name_ + "'");
        if (id == "<none>" || id == "<failed>" || id == "<NULL>") return;
        id_ = std::atoi(id.c_str());
        const std::string values = "INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + id +
                                   ", 'PATIENT_WEIGHT', 70, 0), (" + id + ", 'PEEP', " + std::to_string(peep) +
                                   ", 1), (" + id + ", 'SF', " + std::to_string(sf) + ", 1)";
        const std::string reflex = "INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, "
                                   "p11, p12) SELECT " + id + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 "
                                   "FROM patient_reflex WHERE patient_id = " + std::to_string(kRestingAdultProfile);
        if (sql(values) != "<none>" || sql(reflex) != "<none>") id_ = 0;
    }
    ~StoredProfile() {
        if (name_.empty()) return;
        const std::string of = "(SELECT id FROM patient WHERE name = '" + name_ + "')";
        sql("DELETE FROM patient_parameter WHERE patient_id IN " + of);
        sql("DELETE FROM patient_reflex WHERE patient_id IN " + of);
        sql("DELETE FROM patient WHERE name = '" + name_ + "'");
    }
    StoredProfile(const StoredProfile&) = delete;
    StoredProfile& operator=(const StoredProfile&) = delete;

    int32_t id() const { return id_; }  // 0 when the rows could not be made
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int32_t id_ = 0;
};

// The resting adult's profile with rows of its own (any variable, the value an SQL text) in place
// of its rows of those names; removed again with everything it holds.
class RestingProfileWithRow {
public:
    RestingProfileWithRow(const std::string& variable, const std::string& value)
        : RestingProfileWithRow(std::vector<std::pair<std::string, std::string>>{{variable, value}}) {}
    explicit RestingProfileWithRow(const std::vector<std::pair<std::string, std::string>>& rows) {
        std::string names;
        for (const auto& [variable, value] : rows) names += (names.empty() ? "'" : ", '") + variable + "'";
        name_ = "Profile row test " + rows.front().first + " " + std::to_string(::getpid()) + "-" +
                std::to_string(steady_clock::now().time_since_epoch().count());
        const std::string of = std::to_string(kRestingAdultProfile);
        if (sql("INSERT INTO patient (name, drug_list_id, patient_type) SELECT '" + name_ +
                "', drug_list_id, patient_type FROM patient WHERE id = " + of) != "<none>")
            return;
        const std::string id = sql("SELECT MAX(id) FROM patient WHERE name = '" + name_ + "'");
        if (id == "<none>" || id == "<failed>" || id == "<NULL>") return;
        std::string own;
        for (const auto& [variable, value] : rows)
            own += (own.empty() ? "(" : ", (") + id + ", '" + variable + "', " + value + ", 1)";
        if (sql("INSERT INTO patient_parameter (patient_id, name, value, changed) SELECT " + id +
                ", name, value, changed FROM patient_parameter WHERE patient_id = " + of + " AND name NOT IN (" +
                names + ")") != "<none>" ||
            sql("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES " + own) != "<none>" ||
            sql("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) SELECT " +
                id + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = " +
                of) != "<none>")
            return;
        id_ = std::atoi(id.c_str());
    }
    ~RestingProfileWithRow() {
        const std::string of = "(SELECT id FROM patient WHERE name = '" + name_ + "')";
        sql("DELETE FROM patient_parameter WHERE patient_id IN " + of);
        sql("DELETE FROM patient_reflex WHERE patient_id IN " + of);
        sql("DELETE FROM patient_drug_state WHERE patient_id IN " + of);
        sql("DELETE FROM patient WHERE name = '" + name_ + "'");
    }
    RestingProfileWithRow(const RestingProfileWithRow&) = delete;
    RestingProfileWithRow& operator=(const RestingProfileWithRow&) = delete;
    int32_t id() const { return id_; }  // 0 when the rows could not be made
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int32_t id_ = 0;
};

// A float as SQL text that reads back as the same float.
std::string sqlNumber(float v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.9g", static_cast<double>(v));
    return t;
}

class ProfileRefusalSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 97, seconds(180)));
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
    // The patients opened from stored profile `profile`.
    std::vector<int32_t> patientsOf(int32_t profile) {
        std::vector<int32_t> out;
        auto list = client.listPatients(kAnswer);
        EXPECT_TRUE(list) << "no patient list\n" << p.output();
        if (!list) return out;
        for (const instructor::ListEntry& e : *list)
            if (e.words[0] == profile) out.push_back(e.id);  // the profile's id whole
        return out;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

TEST_F(ProfileRefusalSystem, AProfileWithRefusedValuesIsRefusedWholeAndTheToolSaysSo) {
    // PEEP 1000 cmH2O and SF 50 are far outside what a patient takes.
    StoredProfile refused("refused", 1000.0f, 50.0f);
    ASSERT_GT(refused.id(), 0) << "the profile rows could not be made";
    const std::string profile = std::to_string(refused.id());

    const systemtest::ToolRun run = systemtest::runTool(base, "open " + profile, "profile-refused");
    EXPECT_EQ(run.code, 6) << run.out << run.err;
    EXPECT_NE(run.err.find("refused: no patient was opened from profile " + profile +
                           ": the core service has no such profile or refused it whole"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << "a patient id was printed";
    EXPECT_TRUE(patientsOf(refused.id()).empty()) << "a patient was opened from the refused profile";
    // The log names each value refused, once, and the profile refused with who asked.
    EXPECT_TRUE(p.waitForLine("Refused value of PEEP (profile)", kAnswer)) << p.output();
    EXPECT_TRUE(p.waitForLine("Refused profile " + profile + ", asked for by 0x", kAnswer)) << p.output();
    EXPECT_TRUE(p.waitForLine("of the values of \"" + refused.name() + "\" are outside what a patient accepts", kAnswer))
        << p.output();

    // The same profile with its values in range opens, and the patient holds them.
    StoredProfile taken("taken", 5.0f, 0.02f);
    ASSERT_GT(taken.id(), 0) << "the profile rows could not be made";
    const systemtest::ToolRun opened = systemtest::runTool(base, "open " + std::to_string(taken.id()), "profile-taken");
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err << p.output();
    const std::vector<int32_t> patients = patientsOf(taken.id());
    ASSERT_EQ(patients.size(), 1u) << p.output();
    auto values = client.subscribe(patients[0], {"PEEP"}, 120000, kAnswer);
    ASSERT_TRUE(values && values->size() == 1) << p.output();
    EXPECT_FLOAT_EQ((*values)[0].value, 5.0f);
}

// One row per class of variable a profile may hold, each taken from the program's own tables (the
// first of the resting adult's identifier rows with a range of values between two ends, the first
// flag, enumeration and gradually moving variable of the variable table that no identifier binds,
// a drug of the patient): a value its range refuses makes the profile refused whole, the refusal
// said as the profile's and naming it; a value in the range opens the patient.
TEST_F(ProfileRefusalSystem, EveryClassOfRowRefusedByItsRangeRefusesTheProfileWholeAndAGoodOneOpens) {
    namespace model = com_kelmo::model;
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    struct Row {
        std::string what;
        std::string name;
        float refused;
        float taken;
    };
    std::vector<Row> rows;
    auto stored = pellamartest::queryRows(kDatabase, "SELECT name, value FROM patient_parameter WHERE patient_id = " +
                                                         std::to_string(kRestingAdultProfile) + " ORDER BY name");
    ASSERT_TRUE(stored.has_value());
    for (const auto& r : *stored) {
        model::VariableRange range{};
        if (r.size() < 2 || !model::findVariableRange(r[0].c_str(), &range)) continue;
        if (range.what != model::VariableClass::IDENTIFIER || range.whole || range.clock || !(range.max > range.min))
            continue;
        // Taken: the resting adult's own value.
        rows.push_back({"identifier", r[0], range.max + (range.max - range.min) + 1.0f, std::strtof(r[1].c_str(), nullptr)});
        break;
    }
    bool flag = false, choice = false, gradual = false;
    for (const model::VariableRangeRow& row : model::variableRangeRows()) {
        model::VariableRange range{};
        if (!model::findVariableRange(row.name, &range) || range.what == model::VariableClass::IDENTIFIER) continue;
        if (!flag && row.what == model::VariableClass::FLAG) {
            flag = true;
            rows.push_back({"flag", row.name, 0.5f, 1.0f});
        } else if (!choice && row.what == model::VariableClass::CHOICE && range.max > range.min) {
            choice = true;
            rows.push_back({"enumeration", row.name, range.max + 1.0f, range.min});
        } else if (!gradual && range.ramps && !range.whole && range.max > range.min) {
            gradual = true;
            rows.push_back({"variable no identifier binds", row.name, 1e30f, (range.min + range.max) / 2.0f});
        }
    }
    rows.push_back({"drug", "Adrenaline", 1e30f, 0.0f});
    ASSERT_EQ(rows.size(), 5u) << "a class of variable was not found in the tables";

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + " " + row.name);
        {
            RestingProfileWithRow refused(row.name, sqlNumber(row.refused));
            ASSERT_GT(refused.id(), 0) << "the profile rows could not be made";
            const std::string id = std::to_string(refused.id());
            const systemtest::ToolRun run = systemtest::runTool(base, "open " + id, "profile-row-refused");
            EXPECT_EQ(run.code, 6) << run.out << run.err;
            EXPECT_EQ(run.out, "") << "a patient id was printed";
            EXPECT_TRUE(patientsOf(refused.id()).empty()) << "a patient was opened from the refused profile";
            EXPECT_TRUE(p.waitForLine("Refused value of " + row.name + " (profile): " +
                                          model::exactNumberText(row.refused),
                                      kAnswer))
                << p.output();
            EXPECT_TRUE(p.waitForLine("asked for by profile " + id, kAnswer)) << p.output();
            EXPECT_TRUE(p.waitForLine("Refused profile " + id + ", asked for by 0x", kAnswer)) << p.output();
        }
        RestingProfileWithRow taken(row.name, sqlNumber(row.taken));
        ASSERT_GT(taken.id(), 0) << "the profile rows could not be made";
        const systemtest::ToolRun opened = systemtest::runTool(base, "open " + std::to_string(taken.id()), "profile-row-taken");
        EXPECT_EQ(opened.code, 0) << opened.out << opened.err << p.output();
        const std::vector<int32_t> patients = patientsOf(taken.id());
        EXPECT_EQ(patients.size(), 1u) << p.output();
        for (int32_t patient : patients) {
            char hexId[16];
            std::snprintf(hexId, sizeof hexId, "0x%08X", static_cast<uint32_t>(patient));
            systemtest::runTool(base, std::string("stop ") + hexId, "profile-row-stop");
        }
    }
}

// The development data's profiles 1 and 4 hold rows under the models' names of identifiers (FRBL,
// FCSYSART), not the names the services use, and a row that names nothing a patient has
// (HR_BASE). A profile with such rows opens with each model-named row's value in its identifier
// (read under the services' name); a save keeps them, under the services' name, and the profile
// opened again holds them. A model-named row whose value its range refuses refuses the profile
// whole, as any row; a row naming nothing is said, naming the profile and the row, and a save
// writes it back as stored.
TEST_F(ProfileRefusalSystem, RowsUnderTheModelsNamesAreTheirIdentifiersRowsOpenedRefusedAndSavedAsAnyRow) {
    namespace model = com_kelmo::model;
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    struct Named {
        std::string stored;    // the development data's row name
        std::string external;  // the identifier's name in the services
        float value;           // a value within its range, not its default
    };
    std::vector<Named> named;
    std::vector<std::string> unknown;
    auto development = pellamartest::queryRows(
        kDatabase, "SELECT DISTINCT name FROM patient_parameter WHERE patient_id IN (1, 4) ORDER BY name");
    ASSERT_TRUE(development.has_value());
    for (const auto& r : *development) {
        if (r.empty() || model::findIdentifierIndex(r[0].c_str()) >= 0) continue;
        const model::DataIdentifier* identifier = model::findPatientIdentifierByName(0, r[0].c_str());
        model::VariableRange range{};
        if (identifier == nullptr || identifier->binding == nullptr) {
            if (!model::findVariableRange(r[0].c_str(), &range)) unknown.push_back(r[0]);
            continue;
        }
        ASSERT_TRUE(model::findVariableRange(identifier->binding->name, &range)) << r[0];
        named.push_back({r[0], identifier->binding->name, range.min + (range.max - range.min) / 4.0f});
    }
    ASSERT_FALSE(named.empty()) << "the development profiles hold no row under a model's name";
    ASSERT_FALSE(unknown.empty()) << "the development profiles hold no row that names nothing";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Named& n : named) rows.emplace_back(n.stored, sqlNumber(n.value));
    for (const std::string& u : unknown) rows.emplace_back(u, "72");

    for (const Named& n : named) {
        SCOPED_TRACE("refused " + n.stored);
        std::vector<std::pair<std::string, std::string>> refusedRows = rows;
        for (auto& row : refusedRows)
            if (row.first == n.stored) row.second = sqlNumber(1e30f);
        RestingProfileWithRow refused(refusedRows);
        ASSERT_GT(refused.id(), 0) << "the profile rows could not be made";
        const std::string id = std::to_string(refused.id());
        const systemtest::ToolRun run = systemtest::runTool(base, "open " + id, "model-name-refused");
        EXPECT_EQ(run.code, 6) << run.out << run.err;
        EXPECT_TRUE(patientsOf(refused.id()).empty()) << "a patient was opened from the refused profile";
        EXPECT_TRUE(p.waitForLine("Refused value of " + n.external + " (profile): " + model::exactNumberText(1e30f),
                                  kAnswer))
            << p.output();
        EXPECT_TRUE(p.waitForLine("Refused profile " + id + ", asked for by 0x", kAnswer)) << p.output();
        EXPECT_TRUE(p.waitForLine("of the values of \"" + refused.name() + "\" are outside what a patient accepts",
                                  kAnswer))
            << p.output();
    }

    RestingProfileWithRow taken(rows);
    ASSERT_GT(taken.id(), 0) << "the profile rows could not be made";
    const std::string id = std::to_string(taken.id());
    // Opens a patient from the profile (one other than `earlier`) and reads the model-named rows'
    // identifiers from it.
    auto readBack = [&](const char* when, int32_t earlier) {
        SCOPED_TRACE(when);
        const systemtest::ToolRun opened = systemtest::runTool(base, "open " + id, "model-name-taken");
        EXPECT_EQ(opened.code, 0) << opened.out << opened.err << p.output();
        std::vector<int32_t> patients = patientsOf(taken.id());
        patients.erase(std::remove(patients.begin(), patients.end(), earlier), patients.end());
        EXPECT_EQ(patients.size(), 1u) << p.output();
        if (patients.size() != 1u) return instructor::NO_ID;
        for (const Named& n : named) {
            auto values = client.subscribe(patients[0], {n.external}, 120000, kAnswer);
            EXPECT_TRUE(values && values->size() == 1) << n.external << p.output();
            if (values && values->size() == 1) {
                EXPECT_NEAR((*values)[0].value, n.value, 1e-5f * n.value) << n.external;
            }
        }
        return patients[0];
    };
    const int32_t first = readBack("opened", instructor::NO_ID);
    ASSERT_NE(first, instructor::NO_ID);
    for (const std::string& u : unknown)
        EXPECT_TRUE(p.waitForLine("Profile " + id + " (\"" + taken.name() + "\"): row " + u +
                                      " (72) names no variable or drug the patient has",
                                  kAnswer))
            << p.output();

    char hexId[16];
    std::snprintf(hexId, sizeof hexId, "0x%08X", static_cast<uint32_t>(first));
    const systemtest::ToolRun saved = systemtest::runTool(base, std::string("save ") + hexId, "model-name-save");
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err << p.output();
    std::map<std::string, float> stored;
    auto storedRows = pellamartest::queryRows(kDatabase, "SELECT name, value FROM patient_parameter WHERE patient_id = " + id);
    ASSERT_TRUE(storedRows.has_value());
    for (const auto& r : *storedRows)
        if (r.size() >= 2) stored[r[0]] = std::strtof(r[1].c_str(), nullptr);
    for (const Named& n : named) {
        ASSERT_EQ(stored.count(n.external), 1u) << n.external << " was not saved";
        EXPECT_NEAR(stored[n.external], n.value, 1e-5f * n.value) << n.external;
        EXPECT_EQ(stored.count(n.stored), 0u) << n.stored << " was saved under the models' name too";
    }
    // A row that names nothing the patient has is written back as it was stored.
    for (const std::string& u : unknown) {
        ASSERT_EQ(stored.count(u), 1u) << u << " was lost by the save";
        EXPECT_EQ(stored[u], 72.0f) << u;
    }
    systemtest::runTool(base, std::string("stop ") + hexId, "model-name-stop");
    EXPECT_NE(readBack("opened again after the save", first), instructor::NO_ID);
}

// A profile that holds one identifier twice, once under the models' name (FRBL, FCSYSART) and
// once under the services' (LEFT_BR_RES_FACTOR, SACOMPLIANCE_FACTOR), holds it as one name given
// twice: the later row's value is the patient's, whichever name it is under, and the log says so
// once, naming the profile, both rows with their values and the value kept. The pairs are the
// development data's model-named rows (profiles 1 and 4), each in both orders.
TEST_F(ProfileRefusalSystem, AnIdentifierUnderBothItsNamesKeepsTheLaterRowAndSaysSo) {
    namespace model = com_kelmo::model;
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    struct Pair {
        std::string models, services;
        float low, high;  // two values within its range, neither its default
    };
    std::vector<Pair> pairs;
    auto development = pellamartest::queryRows(
        kDatabase, "SELECT DISTINCT name FROM patient_parameter WHERE patient_id IN (1, 4) ORDER BY name");
    ASSERT_TRUE(development.has_value());
    for (const auto& r : *development) {
        if (r.empty() || model::findIdentifierIndex(r[0].c_str()) >= 0) continue;
        const model::DataIdentifier* identifier = model::findPatientIdentifierByName(0, r[0].c_str());
        if (identifier == nullptr || identifier->binding == nullptr) continue;
        model::VariableRange range{};
        ASSERT_TRUE(model::findVariableRange(identifier->binding->name, &range)) << r[0];
        pairs.push_back({r[0], identifier->binding->name, range.min + (range.max - range.min) / 4.0f,
                         range.min + (range.max - range.min) / 2.0f});
    }
    ASSERT_FALSE(pairs.empty()) << "the development profiles hold no row under a model's name";
    for (const Pair& pair : pairs) {
        for (const bool modelsFirst : {true, false}) {
            const std::string first = modelsFirst ? pair.models : pair.services;
            const std::string second = modelsFirst ? pair.services : pair.models;
            SCOPED_TRACE(first + " then " + second);
            RestingProfileWithRow both({{first, sqlNumber(pair.low)}, {second, sqlNumber(pair.high)}});
            ASSERT_GT(both.id(), 0) << "the profile rows could not be made";
            const std::string id = std::to_string(both.id());
            const systemtest::ToolRun opened = systemtest::runTool(base, "open " + id, "both-names-open");
            EXPECT_EQ(opened.code, 0) << opened.out << opened.err << p.output();
            const std::vector<int32_t> patients = patientsOf(both.id());
            ASSERT_EQ(patients.size(), 1u) << p.output();
            auto values = client.subscribe(patients[0], {pair.services}, 120000, kAnswer);
            ASSERT_TRUE(values && values->size() == 1) << pair.services << p.output();
            EXPECT_NEAR((*values)[0].value, pair.high, 1e-5f * pair.high) << "not the later row's value";
            EXPECT_TRUE(p.waitForLine("Profile " + id + " (\"" + both.name() + "\"): rows " + first + " (" +
                                          model::exactNumberText(pair.low) + ") and " + second + " (" +
                                          model::exactNumberText(pair.high) + ") are both " + pair.services +
                                          "; the later row's " + model::exactNumberText(pair.high) + " is kept",
                                      kAnswer))
                << p.output();
            char hexId[16];
            std::snprintf(hexId, sizeof hexId, "0x%08X", static_cast<uint32_t>(patients[0]));
            systemtest::runTool(base, std::string("stop ") + hexId, "both-names-stop");
        }
    }
}

// Lines from `from` on that hold `text`.
int countLines(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos ? 1 : 0;
    return n;
}

// A stored patient type that names no patient (past the stored types 0 to 4) refuses the profile,
// the tool exits 6 and the service says the cause once in a WARNING naming the profile and who
// asked. A rate within its range but past the standard patient's limit (the type's own limits,
// from the program's table) opens with the limit, the clamp said once as the profile's, and no
// line calls the open or the value refused.
TEST_F(ProfileRefusalSystem, AnUnknownPatientTypeIsRefusedWithItsCauseAndARateBeyondItsTypeOpensClamped) {
    namespace model = com_kelmo::model;
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    for (const int32_t type : {5, 6, 7}) {
        SCOPED_TRACE("patient_type " + std::to_string(type));
        RestingProfileWithRow profile("PATIENT_WEIGHT", "70");
        ASSERT_GT(profile.id(), 0) << "the profile rows could not be made";
        const std::string id = std::to_string(profile.id());
        ASSERT_EQ(sql("UPDATE patient SET patient_type = " + std::to_string(type) + " WHERE id = " + id), "<none>");
        const size_t mark = p.lines().size();
        const systemtest::ToolRun run = systemtest::runTool(base, "open " + id, "profile-type-refused");
        EXPECT_EQ(run.code, 6) << run.out << run.err;
        EXPECT_TRUE(patientsOf(profile.id()).empty()) << "a patient was opened from the refused profile";
        const std::string refusal = "Refused profile " + id + ", asked for by 0x";
        const auto line = p.waitForLine(refusal, kAnswer, mark);
        ASSERT_TRUE(line) << p.output();
        const std::string text = p.lines()[*line];
        EXPECT_NE(text.find("WARNING"), std::string::npos) << text;
        EXPECT_NE(text.find("its patient type " + std::to_string(type) + " is not a patient type"), std::string::npos)
            << text;
        EXPECT_EQ(countLines(p.lines(), refusal, mark), 1) << p.output();
    }

    constexpr int32_t kStandard = 0;  // stored type 1
    for (const char* name : {"HR", "RR"}) {
        SCOPED_TRACE(name);
        const int32_t index = model::findIdentifierIndex(name);
        ASSERT_GE(index, 0);
        const model::DataIdentifier* limits = model::getPatientIdentifier(kStandard, index);
        ASSERT_TRUE(limits != nullptr && (limits->clampFlags & model::IDENTIFIER_CLAMP_MAX) != 0);
        const float beyond = limits->max + 32.0f;
        model::VariableRange range{};
        ASSERT_TRUE(model::findVariableRange(name, &range));
        ASSERT_LE(beyond, range.max) << "the row must lie within its range, past the type's limit only";
        RestingProfileWithRow profile(name, sqlNumber(beyond));
        ASSERT_GT(profile.id(), 0) << "the profile rows could not be made";
        const std::string id = std::to_string(profile.id());
        ASSERT_EQ(sql("UPDATE patient SET patient_type = 1 WHERE id = " + id), "<none>");
        const size_t mark = p.lines().size();
        const systemtest::ToolRun run = systemtest::runTool(base, "open " + id, "profile-rate-clamped");
        ASSERT_EQ(run.code, 0) << run.out << run.err << p.output();
        const std::vector<int32_t> patients = patientsOf(profile.id());
        ASSERT_EQ(patients.size(), 1u) << p.output();
        auto values = client.subscribe(patients[0], {name}, 120000, kAnswer);
        ASSERT_TRUE(values && values->size() == 1) << p.output();
        EXPECT_FLOAT_EQ((*values)[0].value, limits->max);
        const std::string clamp = std::string("Clamped stored value of ") + name + " (profile): " +
                                  model::exactNumberText(beyond) + " is outside its range";
        ASSERT_TRUE(p.waitForLine(clamp, kAnswer, mark)) << p.output();
        const std::vector<std::string> lines = p.lines();
        EXPECT_EQ(countLines(lines, clamp, mark), 1) << p.output();
        EXPECT_EQ(countLines(lines, "opened as " + model::exactNumberText(limits->max) + "; asked for by profile " + id,
                             mark),
                  1)
            << p.output();
        EXPECT_EQ(countLines(lines, std::string("Refused value of ") + name, mark), 0) << p.output();
        EXPECT_EQ(countLines(lines, "Refused request from application", mark), 0) << p.output();
        EXPECT_EQ(countLines(lines, "Refused profile " + id, mark), 0) << p.output();
        char hexId[16];
        std::snprintf(hexId, sizeof hexId, "0x%08X", static_cast<uint32_t>(patients[0]));
        systemtest::runTool(base, std::string("stop ") + hexId, "profile-rate-stop");
    }
}

// A stored value that is no float (beyond float range, or no number) refuses the profile whole,
// and its refusal names the variable and what the row stores, as a training case's baseline does.
TEST_F(ProfileRefusalSystem, AStoredValueThatIsNoFloatIsRefusedNamingItsVariableAndItsText) {
    for (const char* stored : {"1e300", "-1e39"}) {
        SCOPED_TRACE(stored);
        RestingProfileWithRow profile("HR_FACTOR", stored);
        ASSERT_GT(profile.id(), 0) << "the profile rows could not be made";
        const std::string id = std::to_string(profile.id());
        const size_t mark = p.lines().size();
        const systemtest::ToolRun run = systemtest::runTool(base, "open " + id, "profile-no-float");
        EXPECT_EQ(run.code, 6) << run.out << run.err;
        EXPECT_TRUE(patientsOf(profile.id()).empty()) << "a patient was opened from the refused profile";
        const std::string cause = std::string("the stored value '") + stored + "' of HR_FACTOR is no float";
        const auto line = p.waitForLine("Refused profile " + id + ", asked for by 0x", kAnswer, mark);
        ASSERT_TRUE(line) << p.output();
        EXPECT_NE(p.lines()[*line].find(cause), std::string::npos) << p.lines()[*line];
        EXPECT_EQ(countLines(p.lines(), cause, mark), 2) << "the database's line and the refusal\n" << p.output();
    }
}


// The rows a profile may hold only as the patient's own: a clock or counter the patient advances
// itself, and a state its model writes over at every run held as an override (marked changed),
// each the first of its class in the program's own tables. Opened with the tool over the real
// port, a profile holding one is refused whole: exit 6, no patient of it, and the service's
// WARNING refusing the profile names the row and its value. An output's row not marked changed
// (HR, which the rhythm model writes) opens, and its line says its model replaces it.
TEST_F(ProfileRefusalSystem, AClockOrAnUnheldStateRowRefusesTheProfileNamingItAndAnOutputRowIsSaidReplaced) {
    namespace model = com_kelmo::model;
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    constexpr int32_t kStandard = 0;  // stored type 1, the resting adult's
    struct Row {
        std::string what;
        std::string name;
        float value;
    };
    std::vector<Row> rows;
    bool clock = false, unheld = false;
    for (int32_t i = 0; i < model::PATIENT_VALUE_COUNT && !(clock && unheld); ++i) {
        const model::DataIdentifier* identifier = model::getPatientIdentifier(kStandard, i);
        const char* name = identifier == nullptr           ? nullptr
                           : identifier->binding != nullptr ? identifier->binding->name
                                                            : identifier->name;
        model::VariableRange range{};
        if (name == nullptr || strnlen(name, DATA_IDENTIFIER_NAME_LENGTH) >= 32 || model::findIdentifierIndex(name) != i ||
            !model::findVariableRange(name, &range) || model::isFluid(i))
            continue;
        const float value = std::clamp(1.0f, range.min, range.max);
        if (!clock && range.clock) {
            clock = true;
            rows.push_back({"clock", name, value});
        } else if (!unheld && !range.clock &&
                   !model::overrideHoldsComputed(model::computedEveryTickKind(kStandard, i))) {
            unheld = true;
            rows.push_back({"state no override holds", name, value});
        }
    }
    ASSERT_EQ(rows.size(), 2u) << "a class of row was not found in the tables";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + " " + row.name);
        RestingProfileWithRow refused(row.name, sqlNumber(row.value));  // marked changed
        ASSERT_GT(refused.id(), 0) << "the profile rows could not be made";
        const std::string id = std::to_string(refused.id());
        const size_t mark = p.lines().size();
        const systemtest::ToolRun run = systemtest::runTool(base, "open " + id, "profile-own-row");
        EXPECT_EQ(run.code, 6) << run.out << run.err;
        EXPECT_EQ(run.out, "") << "a patient id was printed";
        EXPECT_TRUE(patientsOf(refused.id()).empty()) << "a patient was opened from the refused profile";
        EXPECT_TRUE(p.waitForLine("Refused value of " + row.name + " (profile): ", kAnswer, mark)) << p.output();
        const auto line = p.waitForLine("Refused profile " + id + ", asked for by 0x", kAnswer, mark);
        ASSERT_TRUE(line) << p.output();
        const std::string text = p.lines()[*line];
        EXPECT_NE(text.find("WARNING"), std::string::npos) << text;
        EXPECT_NE(text.find("(refused: " + row.name + " " + model::exactNumberText(row.value) + " (marked changed)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("no patient opened"), std::string::npos) << text;
    }

    RestingProfileWithRow output("HR", "80");
    ASSERT_GT(output.id(), 0) << "the profile rows could not be made";
    const std::string id = std::to_string(output.id());
    ASSERT_EQ(sql("UPDATE patient_parameter SET changed = 0 WHERE name = 'HR' AND patient_id = " + id), "<none>");
    const size_t mark = p.lines().size();
    const systemtest::ToolRun opened = systemtest::runTool(base, "open " + id, "profile-output-row");
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err << p.output();
    const std::vector<int32_t> patients = patientsOf(output.id());
    ASSERT_EQ(patients.size(), 1u) << p.output();
    EXPECT_TRUE(p.waitForLine("Stored value of HR (profile): 80 is not kept: its model replaces it", kAnswer, mark))
        << p.output();
    EXPECT_EQ(countLines(p.lines(), "Refused", mark), 0) << p.output();
    char hexId[16];
    std::snprintf(hexId, sizeof hexId, "0x%08X", static_cast<uint32_t>(patients[0]));
    systemtest::runTool(base, std::string("stop ") + hexId, "profile-output-stop");
}

}  // namespace

}  // namespace profile_refusal_system_test
