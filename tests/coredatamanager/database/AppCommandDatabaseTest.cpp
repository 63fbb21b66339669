// Opening a patient from a stored profile, starting it and saving it as a new profile through
// the application commands, against the private database server with the development schema.
#include "AppCommandTestSupport.h"
#include "LogCapture.h"
#include "ORVAPatientVariables.h"
#include "DbConnection.h"
#include "DbInternal.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "DataIdentifier.h"
#include "ModelWiring.h"
#include "Models.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

using apptest::AppCore;
using apptest::Body;
using apptest::Result;

constexpr unsigned kCommonDatabase = 17;
constexpr int32_t kStandardMan = 1;  // development schema: variables, reflex rows, a drug state

std::string queryOne(const std::string& sql) {
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return "<error>";
    dbdetail::Connection connection;
    if (!connection.init() || !connection.connect(params) || !connection.query(sql)) return "<error>";
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr) return "<none>";
    MYSQL_ROW row = mysql_fetch_row(result);
    std::string value = row == nullptr ? "<none>" : row[0] == nullptr ? "<NULL>" : row[0];
    connection.drain(result);
    return value;
}

// A physiology value by its identifier's index (the profile's names are identifier names).
float identifierValue(PatientPhysiologyRecord* p, const char* name) {
    float v = -1.0f;
    const int32_t index = com_kelmo::model::findIdentifierIndex(name);
    EXPECT_GE(index, 0) << name;
    com_kelmo::model::readPatientValue(p, static_cast<uint32_t>(index), &v);
    return v;
}

class AppCommandDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(port != nullptr && db_testDatabase(kCommonDatabase))
            << "No database server: these tests need the private MariaDB with the development schema. "
               "Run them through scripts/test, or source scripts/db.sh and call "
               "pellamar_db_start <dir> before ctest.";
        db_setSimulatorType(nullptr, kCommonDatabase);
    }
    void TearDown() override { dbdetail::resetSimulatorState(); }

    static Body open(int32_t reference, int32_t profile) { return Body{}.w(reference).w(profile); }
    // Activity rows of (patient, profile 1) written after row `after`: other test programs may
    // open the same profile beside this one, so only rows newer than the mark count.
    static int activityRowsSince(const std::string& after, int32_t patient) {
        return std::atoi(queryOne("SELECT COUNT(*) FROM log_activity WHERE id > " + after + " AND patient_id = " +
                                  std::to_string(patient) + " AND profile_id = 1")
                             .c_str());
    }
};

TEST_F(AppCommandDatabaseTest, OpenFromProfileStartAndSaveAs) {
    AppCore app;
    ASSERT_TRUE(app.create());
    const std::string activityMark = queryOne("SELECT COALESCE(MAX(id), 0) FROM log_activity");

    // OpenPatient {reference 44, profile 1}: reply 258 {44, 1, new id} in host words (type 2).
    Result r = app.send(2, 2, open(44, kStandardMan));
    ASSERT_EQ(r.result, 2);
    ASSERT_EQ(r.replyCode(), 258);
    EXPECT_EQ(r.hostWord(0), 44);
    EXPECT_EQ(r.hostWord(1), kStandardMan);
    const int32_t id = r.hostWord(2);
    ASSERT_EQ(id, cdmtest::kIdBase);  // the first physiology slot
    ORVACoreManagerPatient* patient = cdmFindPatient(app.cdm, id);
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(cmpGetState(patient), PATIENT_STATE_OPENED);
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(app.cdm, id);
    ASSERT_NE(physiology, nullptr);
    EXPECT_EQ(com_kelmo::model::getPatientType(physiology), 0);  // stored type 1 is the physiology's 0
    // The stored drug state's drug is a variable of the manager now.
    EXPECT_NE(findCoreServiceIdentifier("Adrenaline"), nullptr);
    EXPECT_NE(cdmFindVariableByIdentifier(app.cdm, "Adrenaline"), nullptr);
    // Event 273 {id, profile 1, success 1} and the list entry named after the profile.
    ASSERT_EQ(app.published(), std::vector<int32_t>{273});
    EXPECT_EQ(apptest::eventWord(app.core.published[0], 0), id);
    EXPECT_EQ(apptest::eventWord(app.core.published[0], 1), kStandardMan);
    EXPECT_EQ(apptest::eventWord(app.core.published[0], 2), 1);
    cdgsLockPatientList(&app.core.gs, id);
    PatientInfoEntry* entry = findObjectRecordById(&app.core.gs, id);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "Standard Man (test numbers, not a resting patient)");
    EXPECT_EQ(entry->profileId, kStandardMan);
    cdgsUnlockPatientList(&app.core.gs, id);
    // The activity recording started for the patient and its profile.
    EXPECT_GE(activityRowsSince(activityMark, id), 1);

    r = app.send(2, 3, Body{}.w(id));
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.hostWord(1), 1);
    EXPECT_EQ(cmpGetState(patient), PATIENT_STATE_RUNNING);

    // saveas_patient {id, no CTG, n, name}: reply 267 {id, reference, n, name} in network order.
    const std::string name = "Standard Man; copy 'A'";
    r = app.send(2, 11, Body{}.w(id).w(-1).w(static_cast<int32_t>(name.size())).text(name));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.replyCode(), 267);
    EXPECT_EQ(r.netWord(0), id);
    const int32_t reference = r.netWord(1);
    ASSERT_NE(reference, INT_MAX);
    EXPECT_EQ(reference & 0xFFFF0000, cdmtest::kIdBase);
    EXPECT_EQ(r.netWord(2), static_cast<int32_t>(name.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[24]), name.size()), name);
    const std::string newId = std::to_string(reference & 0xFFFF);
    EXPECT_EQ(queryOne("SELECT name FROM patient WHERE id = " + newId), name);
    EXPECT_EQ(queryOne("SELECT ref_id FROM patient WHERE id = " + newId), "1");
    EXPECT_NE(queryOne("SELECT COUNT(*) FROM patient_parameter WHERE patient_id = " + newId), "0");
    EXPECT_EQ(app.published().back(), 26);

    // save_patient into the stored profile of another patient would change the fixture; a save of
    // an unknown id answers {id, 0}.
    r = app.send(2, 10, Body{}.w(cdmtest::kIdBase | 0x77).w(-1));
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.hostWord(1), 0);
    EXPECT_EQ(app.send(2, 14, Body{}.w(id)).result, 0);
}

TEST_F(AppCommandDatabaseTest, AProfileIdAboveSixteenBitsIsReadWholeAndOneTheDatabaseLacksOpensNothing) {
    AppCore app;
    ASSERT_TRUE(app.create());
    // Its low bits name a stored profile; the id as asked names none, so nothing is opened.
    // Answered at once with no patient: 258 {0, the profile as asked, INT_MAX}.
    const Result r = app.send(2, 2, open(0, 0x00070000 | kStandardMan));
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.hostWord(1), 0x00070000 | kStandardMan);
    EXPECT_EQ(r.hostWord(2), INT_MAX) << "a patient was opened from another profile";
    // The profile itself still opens.
    const Result own = app.send(2, 2, open(0, kStandardMan));
    ASSERT_EQ(own.result, 2);
    const int32_t id = own.hostWord(2);
    ASSERT_NE(id, INT_MAX);
    EXPECT_NE(cdmFindPatient(app.cdm, id), nullptr);
}

TEST_F(AppCommandDatabaseTest, ProfileValuesAndReflexParametersReachThePhysiology) {
    // A profile of our own: one variable changed from its default and the reflex rows of profile 3.
    const std::string name = "App command open " + std::to_string(::getpid());
    ASSERT_EQ(queryOne("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name + "', -1, 1)"),
              "<none>");
    const std::string profile = queryOne("SELECT MAX(id) FROM patient WHERE name = '" + name + "'");
    ASSERT_NE(profile, "<NULL>");
    ASSERT_EQ(queryOne("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + profile +
                       ", 'LEFT_BR_RES_FACTOR', 0.5, 1)"),
              "<none>");
    ASSERT_EQ(queryOne("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) "
                       "SELECT " + profile + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 "
                       "FROM patient_reflex WHERE patient_id = 3"),
              "<none>");
    AppCore app;
    ASSERT_TRUE(app.create());
    const Result r = app.send(2, 2, open(0, std::atoi(profile.c_str())));
    ASSERT_EQ(r.result, 2);
    const int32_t id = r.hostWord(2);
    ASSERT_NE(id, INT_MAX);
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(app.cdm, id);
    ASSERT_NE(physiology, nullptr);
    EXPECT_FLOAT_EQ(identifierValue(physiology, "LEFT_BR_RES_FACTOR"), 0.5f);
    EXPECT_EQ(app.send(2, 14, Body{}.w(id)).result, 0);
}

TEST_F(AppCommandDatabaseTest, FailedOpenPublishesNoPatientAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        int32_t profile;
        int32_t capacity;  // patients the manager takes (0: its default)
        bool fill;         // occupy the manager's only place first
    };
    const Case cases[] = {
        {"a profile that does not exist", 9999, 0, false},
        {"a profile of a patient type the physiology does not have", 4, 0, false},
        {"no place left in the manager: the physiology built is destroyed", kStandardMan, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppCore app;
        ASSERT_TRUE(app.create(nullptr, c.capacity));
        int32_t occupant = INT_MAX;
        if (c.fill) {
            occupant = app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32)).hostWord(1);
            ASSERT_NE(occupant, INT_MAX);
            app.core.published.clear();
        }
        // A refused open is answered at once with no patient: 258 {3, the profile, INT_MAX}.
        const Result r = app.send(2, 2, open(3, c.profile));
        ASSERT_EQ(r.result, 2);
        EXPECT_EQ(r.hostWord(0), 3);
        EXPECT_EQ(r.hostWord(1), c.profile);
        EXPECT_EQ(r.hostWord(2), INT_MAX);
        // Event 273 {INT_MAX, the profile, success 0}, no list entry.
        ASSERT_EQ(app.published(), std::vector<int32_t>{273});
        EXPECT_EQ(apptest::eventWord(app.core.published[0], 0), INT_MAX);
        EXPECT_EQ(apptest::eventWord(app.core.published[0], 1), c.profile);
        EXPECT_EQ(apptest::eventWord(app.core.published[0], 2), 0);
        EXPECT_EQ(findObjectRecordById(&app.core.gs, INT_MAX), nullptr);
        // No patient other than the occupant; the slot after it holds no physiology.
        for (int32_t slot = 0; slot < 4; ++slot) {
            const int32_t candidate = cdmtest::kIdBase | slot;
            if (candidate == occupant) continue;
            EXPECT_EQ(cdmFindPatient(app.cdm, candidate), nullptr) << slot;
            EXPECT_EQ(cdmGetPatientPhysiology(app.cdm, candidate), nullptr) << slot;
        }
    }
}

// A profile with a value or a reflex parameter the patient refuses is refused whole: the opener
// is answered with no patient (258 {reference, profile, INT_MAX}), event 273 says the open
// failed, and nothing of the patient is left behind.
TEST_F(AppCommandDatabaseTest, AProfileWithARefusedValueIsRefusedWholeAndAnsweredWithNoPatient) {
    struct Case {
        const char* what;
        const char* variable;  // a variable row {name, value}
        const char* value;
        const char* reflexKind3;  // the kind-3 reflex row's p5 (the heart rate's base value)
    };
    const Case cases[] = {
        {"a variable far outside its range", "PEEP", "1000", "72"},
        {"a reflex parameter far outside its range", "LEFT_BR_RES_FACTOR", "0.5", "1e30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Refused open " + std::to_string(::getpid()) + " " + c.variable;
        ASSERT_EQ(queryOne("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name + "', -1, 1)"),
                  "<none>");
        const std::string profile = queryOne("SELECT MAX(id) FROM patient WHERE name = '" + name + "'");
        ASSERT_NE(profile, "<NULL>");
        ASSERT_EQ(queryOne("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + profile +
                           ", '" + c.variable + "', " + c.value + ", 1)"),
                  "<none>");
        ASSERT_EQ(queryOne("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, "
                           "p12) SELECT " + profile + ", kind, p2, p3, p4, IF(kind = 3, " + c.reflexKind3 +
                           ", p5), p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = 6"),
                  "<none>");
        AppCore app;
        ASSERT_TRUE(app.create());
        const int32_t id = std::atoi(profile.c_str());
        const Result r = app.send(2, 2, open(5, id));
        EXPECT_EQ(r.result, 2);
        EXPECT_EQ(r.hostWord(0), 5);
        EXPECT_EQ(r.hostWord(1), id);
        EXPECT_EQ(r.hostWord(2), INT_MAX);
        ASSERT_EQ(app.published(), std::vector<int32_t>{273});
        EXPECT_EQ(apptest::eventWord(app.core.published[0], 0), INT_MAX);
        EXPECT_EQ(apptest::eventWord(app.core.published[0], 2), 0);
        for (int32_t slot = 0; slot < 4; ++slot) {
            EXPECT_EQ(cdmFindPatient(app.cdm, cdmtest::kIdBase | slot), nullptr) << slot;
            EXPECT_EQ(cdmGetPatientPhysiology(app.cdm, cdmtest::kIdBase | slot), nullptr) << slot;
        }
        queryOne("DELETE FROM patient_parameter WHERE patient_id = " + profile);
        queryOne("DELETE FROM patient_reflex WHERE patient_id = " + profile);
        queryOne("DELETE FROM patient WHERE id = " + profile);
    }
}

// A profile of our own with profile 6's reflex rows, the given patient type (SQL text: a number or
// NULL) and variable rows {name, value} (changed 1); its id.
std::string makeProfile(const std::string& name, const std::string& patientType,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
    if (queryOne("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name + "', 0, " +
                 patientType + ")") != "<none>")
        return "<error>";
    const std::string profile = queryOne("SELECT MAX(id) FROM patient WHERE name = '" + name + "'");
    for (const auto& [variable, value] : rows) {
        queryOne("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + profile + ", '" +
                 variable + "', " + value + ", 1)");
    }
    queryOne("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) SELECT " +
             profile + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = 6");
    return profile;
}

void dropProfile(const std::string& profile) {
    queryOne("DELETE FROM patient_parameter WHERE patient_id = " + profile);
    queryOne("DELETE FROM patient_reflex WHERE patient_id = " + profile);
    queryOne("DELETE FROM patient WHERE id = " + profile);
}

// Every stored patient type opens but those that name no patient type; each of those is refused
// with its cause said once, naming the profile and its asker.
TEST_F(AppCommandDatabaseTest, AProfileOfAnUnknownPatientTypeIsRefusedWithItsCauseSaidOnce) {
    // The stored types the database reads (0 to 4, NULL), and past them up to twice the
    // physiology's types, and below them.
    std::vector<std::string> types = {"NULL", "-1"};
    for (int32_t t = 0; t < 2 * com_kelmo::model::PATIENT_TYPE_COUNT; ++t) types.push_back(std::to_string(t));
    for (const std::string& type : types) {
        SCOPED_TRACE("patient_type " + type);
        const bool known = type == "NULL" || (type != "-1" && std::atoi(type.c_str()) <= 4);
        const std::string profile =
            makeProfile("Typed open " + std::to_string(::getpid()) + " " + type, type, {{"PATIENT_WEIGHT", "70"}});
        ASSERT_NE(profile, "<error>");
        const int32_t id = std::atoi(profile.c_str());
        AppCore app;
        ASSERT_TRUE(app.create());
        LogCapture log;
        const Result r = app.send(2, 2, open(5, id));
        EXPECT_EQ(r.result, 2);
        const int32_t patient = r.hostWord(2);
        if (known) {
            EXPECT_NE(patient, INT_MAX);
            EXPECT_EQ(log.count("Refused profile"), 0);
            if (patient != INT_MAX) {
                EXPECT_EQ(app.send(2, 14, Body{}.w(patient)).result, 0);
            }
        } else {
            EXPECT_EQ(patient, INT_MAX);
            const std::string line = "Refused profile " + profile + ", asked for by 0x";
            EXPECT_EQ(log.count(line), 1);
            EXPECT_EQ(log.count("its patient type " + type + " is not a patient type"), 1);
            for (const std::string& l : log.lines()) {
                if (l.find(line) != std::string::npos) {
                    EXPECT_NE(l.find("WARNING"), std::string::npos) << l;
                }
            }
        }
        dropProfile(profile);
    }
}

// A stored rate within its range but past its patient type's limit opens with the type's limit:
// the physiology and the variable store hold it, the clamp is said once as the profile's, and no
// line calls the open (or any of its values) refused.
TEST_F(AppCommandDatabaseTest, AProfileRateBeyondItsTypesLimitOpensClampedAndSaysSo) {
    namespace model = com_kelmo::model;
    constexpr int32_t kStandard = 0;  // stored type 1
    AppCore physiology;  // the identifiers' tables are made with the first core
    ASSERT_TRUE(physiology.create());
    for (const char* name : {"HR", "RR"}) {
        SCOPED_TRACE(name);
        const int32_t index = model::findIdentifierIndex(name);
        ASSERT_GE(index, 0);
        const model::DataIdentifier* limits = model::getPatientIdentifier(kStandard, index);
        ASSERT_NE(limits, nullptr);
        ASSERT_NE(limits->clampFlags & model::IDENTIFIER_CLAMP_MAX, 0);
        const float beyond = limits->max + 32.0f;  // within the rate's range, past the type's limit
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(beyond));
        char held[32];
        std::snprintf(held, sizeof held, "%g", static_cast<double>(limits->max));
        const std::string profile =
            makeProfile("Clamped open " + std::to_string(::getpid()) + " " + name, "1", {{name, text}});
        ASSERT_NE(profile, "<error>");
        AppCore app;
        ASSERT_TRUE(app.create());
        LogCapture log;
        const Result r = app.send(2, 2, open(5, std::atoi(profile.c_str())));
        EXPECT_EQ(r.result, 2);
        const int32_t patient = r.hostWord(2);
        ASSERT_NE(patient, INT_MAX);
        EXPECT_FLOAT_EQ(identifierValue(cdmGetPatientPhysiology(app.cdm, patient), name), limits->max);
        ORVACoreManagerPatient* opened = cdmFindPatient(app.cdm, patient);
        ASSERT_NE(opened, nullptr);
        const int32_t variable = cmpFindVariableIndex(opened, name);
        ASSERT_GE(variable, 0);
        float stored = -1.0f;
        ASSERT_EQ(cmpReadValues(opened, 1, &variable, &stored, nullptr, nullptr), 0);
        EXPECT_FLOAT_EQ(stored, limits->max);
        EXPECT_EQ(log.count(std::string("Clamped stored value of ") + name + " (profile): " + text +
                            " is outside its range"),
                  1);
        EXPECT_EQ(log.count(std::string("; opened as ") + held), 1);
        EXPECT_EQ(log.count("profile " + profile), 1) << "the clamp names the profile that holds the row";
        EXPECT_EQ(log.count("Refused"), 0);
        EXPECT_EQ(log.count("(instructor)"), 0);
        EXPECT_EQ(app.send(2, 14, Body{}.w(patient)).result, 0);
        dropProfile(profile);
    }
}


// A profile of our own with profile 6's reflex rows, patient type 1 and rows {name, value,
// marked changed}; its id.
std::string makeMarkedProfile(const std::string& name, const std::vector<std::tuple<std::string, float, bool>>& rows) {
    if (queryOne("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name + "', 0, 1)") != "<none>")
        return "<error>";
    const std::string profile = queryOne("SELECT MAX(id) FROM patient WHERE name = '" + name + "'");
    std::string values;
    for (const auto& [variable, value, marked] : rows) {
        char number[32];
        std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value));
        values += std::string(values.empty() ? "" : ", ") + "(" + profile + ", '" + variable + "', " + number + ", " +
                  (marked ? "1" : "0") + ")";
    }
    if (!values.empty() &&
        queryOne("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES " + values) != "<none>")
        return "<error>";
    queryOne("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) SELECT " +
             profile + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = 6");
    return profile;
}

// Every row of a stored profile passes the check every value asked of a patient passes. The rows
// are every variable of the program's own tables (the standard patient's identifiers and the
// variable table's rows that no identifier binds, and a drug of its list), sorted into the class
// of what writes it and each given the value class its class refuses or takes:
// - a clock or counter the patient advances itself, a value within its range: refused, marked
//   changed or not;
// - a fluid's own variable at a rate within its range: refused; at 0 taken;
// - a state its model integrates every tick (no override holds it), marked changed: refused;
//   unmarked it is the value its model starts from: taken;
// - an output computed every tick, or an input a model's output also writes (HR), unmarked:
//   taken, and said replaced by its model; marked changed: taken (held);
// - any other variable (a state an override holds among them): past the top of its range
//   refused, within it taken;
// - a drug's level: 1e30 refused, within a dose's bounds taken.
// Each class is one profile holding all its members: a refused class is refused whole, answered
// with no patient and each member named in its own WARNING as the profile's; a taken class opens.
TEST_F(AppCommandDatabaseTest, EveryProfileRowPassesTheOneCheckOfItsClassOfVariable) {
    namespace model = com_kelmo::model;
    AppCore tables;  // the identifiers' tables are made with the first core
    ASSERT_TRUE(tables.create());
    constexpr int32_t kStandard = 0;  // stored type 1
    using Row = std::tuple<std::string, float, bool>;
    struct Class {
        std::string what;
        bool refused;
        bool replaced;  // each member said replaced by its model
        std::vector<Row> rows;
    };
    Class clocks{"clocks and counters", true, false, {}}, clocksMarked{"clocks and counters marked", true, false, {}};
    Class fluids{"fluids at a rate", true, false, {}}, fluidsAtRest{"fluids at 0", false, false, {}};
    Class unheld{"states no override holds, marked", true, false, {}};
    Class unheldSeeds{"states no override holds, unmarked", false, false, {}};
    Class replaced{"outputs and inputs an output writes, unmarked", false, true, {}};
    Class held{"outputs and inputs an output writes, marked", false, false, {}};
    Class above{"other variables past their range", true, false, {}};
    Class within{"other variables within their range", false, false, {}};
    Class drugRefused{"a drug level of 1e30", true, false, {{"Adrenaline", 1e30f, false}}};
    Class drugTaken{"a drug level within the bounds of a dose", false, false, {{"Adrenaline", 0.001f, false}}};
    // A value within the range, a whole one where only those are taken.
    auto inside = [](const model::VariableRange& r, float wanted) {
        float v = std::clamp(wanted, r.min, r.max);
        if (r.whole) v = std::clamp(std::round(v), std::ceil(r.min), std::floor(r.max));
        return v;
    };
    for (int32_t i = 0; i < model::PATIENT_VALUE_COUNT; ++i) {
        const model::DataIdentifier* row = model::getPatientIdentifier(kStandard, i);
        if (row == nullptr) continue;
        const std::string name(row->binding != nullptr ? row->binding->name : row->name,
                               strnlen(row->binding != nullptr ? row->binding->name : row->name, DATA_IDENTIFIER_NAME_LENGTH));
        model::VariableRange range{};
        // A stored row's name holds 31 characters; each identifier once, under the name it is stored.
        if (name.empty() || name.size() >= sizeof(ProfileVariable::name) || model::findIdentifierIndex(name.c_str()) != i ||
            !model::findVariableRange(name.c_str(), &range) || !(range.max >= range.min))
            continue;
        const model::DataIdentifier* limits = row;
        float value = inside(range, 1.0f);
        if ((limits->clampFlags & model::IDENTIFIER_CLAMP_MIN) != 0) value = std::max(value, limits->min);
        if ((limits->clampFlags & model::IDENTIFIER_CLAMP_MAX) != 0) value = std::min(value, limits->max);
        value = inside(range, value);
        const model::ComputedKind kind = model::computedEveryTickKind(kStandard, i);
        if (range.clock) {
            clocks.rows.emplace_back(name, value, false);
            clocksMarked.rows.emplace_back(name, value, true);
        } else if (model::isFluid(i)) {
            if (range.max > 0.0f) fluids.rows.emplace_back(name, range.max, false);
            fluidsAtRest.rows.emplace_back(name, 0.0f, false);
        } else if (!model::overrideHoldsComputed(kind)) {
            unheld.rows.emplace_back(name, value, true);
            unheldSeeds.rows.emplace_back(name, value, false);
        } else if (kind == model::ComputedKind::OUTPUT || model::findInstructorInputOfOutput(kStandard, i, nullptr)) {
            replaced.rows.emplace_back(name, value, false);
            held.rows.emplace_back(name, value, true);
        } else {  // no model writes it, or a state an override holds (marked or not, taken)
            // Past the top; past what a stored profile could hold before too (that opens brought
            // into the range).
            float past = range.max + std::max(1.0f, range.max - range.min);
            if (model::isStoredValueBroughtIntoRange(i, past)) past = 1e30f;
            above.rows.emplace_back(name, past, true);
            within.rows.emplace_back(name, value, true);
        }
    }
    for (const model::VariableRangeRow& r : model::variableRangeRows()) {
        model::VariableRange range{};
        if (!model::findVariableRange(r.name, &range) || range.what == model::VariableClass::IDENTIFIER ||
            std::strlen(r.name) >= sizeof(ProfileVariable::name))
            continue;
        if (range.clock) {
            clocks.rows.emplace_back(r.name, inside(range, 1.0f), false);
            continue;
        }
        above.rows.emplace_back(r.name, range.max + std::max(1.0f, range.max - range.min), false);
        within.rows.emplace_back(r.name, inside(range, 1.0f), false);
    }
    const std::vector<Class*> classes = {&clocks,   &clocksMarked, &fluids, &fluidsAtRest, &unheld,      &unheldSeeds,
                                         &replaced, &held,         &above,  &within,       &drugRefused, &drugTaken};
    for (const Class* c : classes) {
        SCOPED_TRACE(c->what);
        ASSERT_FALSE(c->rows.empty()) << "the tables hold no variable of this class";
        const std::string profile = makeMarkedProfile("Row class " + std::to_string(::getpid()) + " " + c->what, c->rows);
        ASSERT_NE(profile, "<error>");
        AppCore app;
        ASSERT_TRUE(app.create());
        LogCapture log;
        const Result r = app.send(2, 2, open(5, std::atoi(profile.c_str())));
        EXPECT_EQ(r.result, 2);
        const int32_t patient = r.hostWord(2);
        if (c->refused) {
            EXPECT_EQ(patient, INT_MAX) << "a patient was opened from a refused profile";
            EXPECT_EQ(cdmFindPatient(app.cdm, cdmtest::kIdBase), nullptr);
            for (const auto& [name, value, marked] : c->rows) {
                EXPECT_EQ(log.count("Refused value of " + name + " (profile): "), 1) << name;
            }
            // The profile's refusal names its rows (the first ones, with their values) and counts them.
            const std::string refusal = "Refused profile " + profile + ", asked for by 0x";
            EXPECT_EQ(log.count(refusal), 1);
            const auto& [first, firstValue, firstMarked] = c->rows.front();
            for (const std::string& line : log.lines()) {
                if (line.find(refusal) == std::string::npos) continue;
                EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
                EXPECT_NE(line.find(std::to_string(c->rows.size()) + " of the values of"), std::string::npos) << line;
                EXPECT_NE(line.find("(refused: " + first + " " + model::exactNumberText(firstValue)), std::string::npos)
                    << line;
            }
        } else {
            EXPECT_NE(patient, INT_MAX) << "a profile of rows its class takes was refused";
            EXPECT_EQ(log.count("Refused"), 0);
            for (const auto& [name, value, marked] : c->rows) {
                EXPECT_EQ(log.count("Stored value of " + name + " (profile): " + model::exactNumberText(value) +
                                    " is not kept: its model replaces it"),
                          c->replaced ? 1 : 0)
                    << name;
            }
            if (patient != INT_MAX) {
                EXPECT_EQ(app.send(2, 14, Body{}.w(patient)).result, 0);
            }
        }
        dropProfile(profile);
    }
}

}  // namespace
