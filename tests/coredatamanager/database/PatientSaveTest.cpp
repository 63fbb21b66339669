// Saving a running patient into its stored profile and as a new profile, against the private
// database server with the development schema, through the core-service actions and the general
// service's save steps.
#include "CoreDataManagerTestSupport.h"
#include "DbConnection.h"
#include "DbInternal.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceActions.h"
#include "ORVARequestRefusals.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace patient_save_test {

namespace {

using cdmtest::kIdBase;
using gsfake::Delivery;
using gsfake::FakeCore;

constexpr unsigned kCommonDatabase = 17;
constexpr int32_t kSaveTarget = 3;  // the development schema's profile kept for saves

// First column of the first row of a query ("<none>" without a row, "<error>" on failure).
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

int32_t eventCode(const Delivery& d) {
    uint16_t c;
    std::memcpy(&c, d.data.data() + 10, 2);
    return c;
}
int32_t bodyWord(const Delivery& d, int index) {
    const uint8_t* p = d.data.data() + 12 + 4 * index;
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

class PatientSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(port != nullptr && db_testDatabase(kCommonDatabase))
            << "No database server: these tests need the private MariaDB with the development schema. "
               "Run them through scripts/test, or source scripts/db.sh and call "
               "pellamar_db_start <dir> before ctest.";
        db_setSimulatorType(nullptr, kCommonDatabase);
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        ASSERT_TRUE(core.create(kIdBase >> 16, false));
        ops.generalService = &core.gs;
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
        cs = CSActionCoreService{kIdBase, cdm, nullptr};
        initCSRequestHeader(&header, 7, nullptr);
        id = csaOpenPatient(&cs, &header, nullptr);
        ASSERT_NE(id, INT_MAX);
        ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
        setStoredProfile(id, kSaveTarget);
        core.published.clear();
    }
    void TearDown() override {
        if (cdm != nullptr) cdmDestroy(cdm);
        dbdetail::resetSimulatorState();
    }
    // The patient as if opened from a stored profile: its list entry names that profile.
    void setStoredProfile(int32_t patient, int32_t profile) {
        cdgsLockPatientList(&core.gs, patient);
        if (PatientInfoEntry* e = findObjectRecordById(&core.gs, patient); e != nullptr) {
            e->profileId = profile;
            e->profileRef = kIdBase | profile;
        }
        cdgsUnlockPatientList(&core.gs, patient);
    }
    // A maternal-fetal patient, opened as the open operation does, listed, started and saved
    // into the profile kept for saves; INT_MAX when it could not be made.
    int32_t openMother() {
        namespace model = com_kelmo::model;
        PatientPhysiologyRecord* physiology = model::createPatientWithDefaults(3);
        if (physiology == nullptr) return INT_MAX;
        if (model::createModelEngine(physiology, nullptr) != 0) {
            model::destroyPatient(physiology);
            return INT_MAX;
        }
        const int32_t mother = cdmCreatePatient(cdm, physiology);
        if (mother == INT_MAX) {
            model::destroyPatient(physiology);
            return INT_MAX;
        }
        model::setPatientId(physiology, mother & 0xFF);
        model::setPatientOwnerId(physiology, mother);
        cdmSetPatientState(cdm, mother, PATIENT_STATE_OPENED);
        CdmChainRecord opened{};
        opened.patientId = mother;
        opened.success = 1;
        if (cdmRunGeneralServiceChainStep(&core.gs, CHAIN_EVENT_OPEN, &opened) != 0) return INT_MAX;
        if (csaStartPatient(&cs, &header, mother) != 0) return INT_MAX;
        setStoredProfile(mother, kSaveTarget);
        return mother;
    }
    std::vector<int32_t> published() {
        std::vector<int32_t> out;
        for (const Delivery& d : core.published) out.push_back(eventCode(d));
        return out;
    }

    FakeCore core;
    CdmPatientOpsServices ops{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionCoreService cs{};
    CSRequestHeader header{};
    int32_t id = INT_MAX;
};

TEST_F(PatientSaveTest, SaveWritesTheRunningPatientIntoItsStoredProfileAndReportsIt) {
    // A row the running patient does not have: the save replaces the profile's variables.
    ASSERT_EQ(queryOne("INSERT INTO patient_parameter (patient_id, name, value, changed) "
                       "VALUES (3, 'NOT_A_VARIABLE', 1.0, 0)"),
              "<none>");
    int32_t saved = -1;
    EXPECT_EQ(csaSavePatient(&cs, &header, id, -1, &saved), 0);
    EXPECT_EQ(saved, 1);
    const int rows = std::atoi(queryOne("SELECT COUNT(*) FROM patient_parameter WHERE patient_id = 3").c_str());
    EXPECT_GT(rows, 1);
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM patient_parameter WHERE patient_id = 3 AND name = 'NOT_A_VARIABLE'"),
              "0");
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM patient_parameter WHERE patient_id = 3 AND name = 'FCSYSART'"), "0");
    // The physiology's values stored with the patient, as the running patient has them.
    for (const char* name : {"LV_CONTRACTILITY_FACTOR", "RV_CONTRACTILITY_FACTOR", "SACOMPLIANCE_FACTOR"}) {
        EXPECT_NE(queryOne(std::string("SELECT value FROM patient_parameter WHERE patient_id = 3 AND name = '") +
                           name + "'"),
                  "<none>")
            << name;
    }
    ASSERT_EQ(published(), std::vector<int32_t>{26});
    EXPECT_EQ(bodyWord(core.published[0], 0), id);
    EXPECT_EQ(core.published[0].address.word[0], 7u);
}

TEST_F(PatientSaveTest, SaveAsMakesANewProfileWithTheNameAsGiven) {
    const char* name = "O'Hara's case; DROP TABLE patient";
    const std::string sameName = "SELECT COUNT(*) FROM patient WHERE name = 'O''Hara''s case; DROP TABLE patient'";
    const std::string before = queryOne(sameName);
    const auto length = static_cast<int32_t>(std::strlen(name));
    const int32_t reference = csaSaveAsPatient(&cs, &header, id, -1, length, name);
    ASSERT_NE(reference, INT_MAX);
    EXPECT_EQ(reference & 0xFFFF0000, kIdBase);
    const std::string newId = std::to_string(reference & 0xFFFF);
    EXPECT_EQ(queryOne("SELECT name FROM patient WHERE id = " + newId), name);
    EXPECT_EQ(queryOne("SELECT ref_id FROM patient WHERE id = " + newId), "3");
    EXPECT_EQ(queryOne("SELECT source_patient_id FROM patient WHERE id = " + newId), std::to_string(id));
    EXPECT_GT(std::atoi(queryOne("SELECT COUNT(*) FROM patient_parameter WHERE patient_id = " + newId).c_str()), 0);
    EXPECT_EQ(std::atoi(queryOne(sameName).c_str()), std::atoi(before.c_str()) + 1);
    ASSERT_EQ(published(), std::vector<int32_t>{26});
    EXPECT_EQ(bodyWord(core.published[0], 0), id);

    // Only the first nameLength bytes name the profile.
    const int32_t cut = csaSaveAsPatient(&cs, &header, id, -1, 6, "Second try");
    ASSERT_NE(cut, INT_MAX);
    EXPECT_EQ(queryOne("SELECT name FROM patient WHERE id = " + std::to_string(cut & 0xFFFF)), "Second");
}

TEST_F(PatientSaveTest, RefusedSavesTouchNothingAndReportNotSaved) {
    // Other tests may save beside this one: look for what these saves would have written.
    const std::string longNames = "SELECT COUNT(*) FROM patient WHERE CHAR_LENGTH(name) >= 128";
    const std::string shortNames = "SELECT COUNT(*) FROM patient WHERE name = 'x'";
    const std::string name200(200, 'n');
    const std::string name128(128, 'n');
    const std::string name127(127, 'n');
    struct Case {
        const char* what;
        int32_t length;
        const char* name;
    };
    for (const Case& c : {Case{"empty name", 0, "x"}, Case{"negative length", -1, "x"},
                          Case{"128 bytes", 128, name128.c_str()}, Case{"200 bytes", 200, name200.c_str()}}) {
        SCOPED_TRACE(c.what);
        core.published.clear();
        EXPECT_EQ(csaSaveAsPatient(&cs, &header, id, -1, c.length, c.name), INT_MAX);
        EXPECT_TRUE(published().empty());  // the save-as step refuses such a length before sending
    }
    EXPECT_EQ(csaSaveAsPatient(&cs, &header, id, -1, 5, nullptr), -1);  // argument check
    EXPECT_EQ(queryOne(longNames), "0");
    EXPECT_EQ(queryOne(shortNames), "0");
    const int32_t longest = csaSaveAsPatient(&cs, &header, id, -1, 127, name127.c_str());
    ASSERT_NE(longest, INT_MAX);
    EXPECT_EQ(queryOne("SELECT CHAR_LENGTH(name) FROM patient WHERE id = " + std::to_string(longest & 0xFFFF)), "127");

    // A patient whose entry names no stored profile: not saved, and the save says so.
    core.published.clear();
    cdgsLockPatientList(&core.gs, id);
    PatientInfoEntry entry = *findObjectRecordById(&core.gs, id);
    cdgsRemovePatient(&core.gs, &entry);
    cdgsUnlockPatientList(&core.gs, id);
    int32_t saved = -1;
    EXPECT_EQ(csaSavePatient(&cs, &header, id, -1, &saved), -1);
    EXPECT_EQ(saved, 0);
    ASSERT_EQ(published(), std::vector<int32_t>{26});
    EXPECT_EQ(bodyWord(core.published[0], 1), 0);
}

// A save the database refuses is said with its cause, naming the patient, and never as saved; a
// save it stores is said as saved. Here the profile saved into (or copied from) was deleted.
TEST_F(PatientSaveTest, ASaveTheDatabaseRefusesIsSaidWithItsCauseAndNeverAsSaved) {
    char patient[16];
    std::snprintf(patient, sizeof patient, "0x%08X", static_cast<uint32_t>(id));
    {
        LogCapture log;
        int32_t saved = -1;
        EXPECT_EQ(csaSavePatient(&cs, &header, id, -1, &saved), 0);
        EXPECT_EQ(saved, 1);
        EXPECT_EQ(log.count("Patient Saved"), 1);
        EXPECT_FALSE(log.contains("Refused save"));
    }
    const int32_t reference = csaSaveAsPatient(&cs, &header, id, -1, 9, "Deleted 1");
    ASSERT_NE(reference, INT_MAX);
    const std::string gone = std::to_string(reference & 0xFFFF);
    for (const char* table : {"patient_parameter", "patient_reflex", "patient_drug_state"})
        queryOne(std::string("DELETE FROM ") + table + " WHERE patient_id = " + gone);
    queryOne("DELETE FROM patient WHERE id = " + gone);
    setStoredProfile(id, reference & 0xFFFF);
    const struct {
        const char* label;
        bool saveAs;
        std::string said;
    } cases[] = {
        {"save into the deleted profile", false,
         "Refused save: the database did not store it (the database holds no profile " + gone + "); patient " +
             patient},
        {"save-as from the deleted profile", true, "Refused save-as \"Deleted 2\": the database did not store it ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        if (c.saveAs) {
            EXPECT_EQ(csaSaveAsPatient(&cs, &header, id, -1, 9, "Deleted 2"), INT_MAX);
        } else {
            int32_t saved = -1;
            EXPECT_EQ(csaSavePatient(&cs, &header, id, -1, &saved), -1);
            EXPECT_EQ(saved, 0);
        }
        EXPECT_FALSE(log.contains("Patient Saved"));
        EXPECT_TRUE(log.contains(c.said)) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains(std::string("; patient ") + patient)) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM patient_parameter WHERE patient_id = " + gone), "0");
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM patient WHERE name = 'Deleted 2'"), "0");
}

TEST_F(PatientSaveTest, CtgTracingsAreStoredOnlyForMaternalFetalPatientsWhenAsked) {
    const int32_t mother = openMother();
    ASSERT_NE(mother, INT_MAX);

    std::mt19937 random{std::random_device{}()};
    auto request = [&] { return std::uniform_int_distribution<int32_t>(1000, 2000000000)(random); };
    auto tracings = [](int32_t patient, int32_t profile, int32_t value) {
        return queryOne("SELECT COUNT(*) FROM log_ctg_saved WHERE patient_id = " + std::to_string(patient) +
                        " AND profile_id = " + std::to_string(profile) + " AND request = " + std::to_string(value));
    };
    const int32_t asked = request();
    EXPECT_EQ(csaSavePatient(&cs, &header, mother, asked), 0);
    EXPECT_EQ(tracings(mother, kSaveTarget, asked), "1");
    // Not asked (negative): the save alone.
    const std::string before = queryOne("SELECT COUNT(*) FROM log_ctg_saved WHERE request = -1");
    EXPECT_EQ(csaSavePatient(&cs, &header, mother, -1), 0);
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM log_ctg_saved WHERE request = -1"), before);
    // Save as keeps its new reference and stores the tracings against the new profile.
    const int32_t askedAgain = request();
    const int32_t reference = csaSaveAsPatient(&cs, &header, mother, askedAgain, 6, "Mother");
    ASSERT_NE(reference, INT_MAX);
    EXPECT_NE(reference & 0xFFFF, 0);
    EXPECT_EQ(tracings(mother, reference & 0xFFFF, askedAgain), "1");
    // A patient of another type stores none, asked or not.
    const int32_t other = request();
    EXPECT_EQ(csaSavePatient(&cs, &header, id, other), 0);
    EXPECT_EQ(tracings(id, kSaveTarget, other), "0");
}

// A trigger on the test database that refuses the CTG tracing rows of one request value, dropped
// again at the end of the scope. The account the service uses may not change the schema: the
// trigger is made as the private server's root, through its socket (the server lets in the
// system user that started it).
class RefusedTracings {
public:
    explicit RefusedTracings(int32_t request) : name_("refuse_ctg_" + std::to_string(request)) {
        made_ = admin("CREATE TRIGGER " + name_ + " BEFORE INSERT ON log_ctg_saved FOR EACH ROW IF NEW.request = " +
                      std::to_string(request) +
                      " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'tracings refused by the test'; END IF");
    }
    ~RefusedTracings() {
        if (made_) admin("DROP TRIGGER IF EXISTS " + name_);
    }
    RefusedTracings(const RefusedTracings&) = delete;
    RefusedTracings& operator=(const RefusedTracings&) = delete;
    bool made() const { return made_; }
    const std::string& error() const { return error_; }

private:
    bool admin(const std::string& sql) {
        DbConnectionParams params{};
        const char* socket = std::getenv("PELLAMAR_DB_SOCKET");
        if (db_getConnectionParameters(&params) != 0 || socket == nullptr || *socket == '\0') {
            error_ = "no connection parameters or no PELLAMAR_DB_SOCKET";
            return false;
        }
        params.host = "localhost";
        params.user = "root";
        params.password = nullptr;
        params.port = 0;
        params.socket = socket;
        dbdetail::Connection connection;
        if (!connection.init() || !connection.connect(params) || !connection.query(sql)) {
            error_ = connection.error();
            return false;
        }
        return true;
    }
    std::string name_;
    std::string error_;
    bool made_ = false;
};

// A maternal-fetal save whose CTG tracings the database refuses stores nothing of the save: a
// save-as leaves no new profile, a save leaves the profile's rows as they were, and no tracing
// row is kept. It is said as any refused save (naming the cause and the patient), never as saved.
TEST_F(PatientSaveTest, ASaveWhoseTracingsTheDatabaseRefusesStoresNothingAndIsSaidRefused) {
    const int32_t mother = openMother();
    ASSERT_NE(mother, INT_MAX);
    char patient[16];
    std::snprintf(patient, sizeof patient, "0x%08X", static_cast<uint32_t>(mother));
    std::mt19937 random{std::random_device{}()};
    const int32_t refusedRequest = std::uniform_int_distribution<int32_t>(1000, 2000000000)(random);
    const std::string stem = "Tracings refused " + std::to_string(refusedRequest) + " ";
    // A profile of this test's own to save into: a save-as with tracings the database takes.
    const std::string ownName = stem + "own";
    const int32_t own = csaSaveAsPatient(&cs, &header, mother, refusedRequest - 1,
                                         static_cast<int32_t>(ownName.size()), ownName.c_str());
    ASSERT_NE(own, INT_MAX);
    const std::string ownId = std::to_string(own & 0xFFFF);
    setStoredProfile(mother, own & 0xFFFF);
    // Its rows changed behind the patient's back, so a save that replaced them would show.
    ASSERT_EQ(queryOne("UPDATE patient_parameter SET value = value + 1 WHERE patient_id = " + ownId), "<none>");
    const std::string rows = "SELECT GROUP_CONCAT(name, '=', value ORDER BY name) FROM patient_parameter "
                             "WHERE patient_id = " + ownId;
    const std::string held = queryOne(rows);
    ASSERT_NE(held, "<NULL>");

    RefusedTracings trigger(refusedRequest);
    ASSERT_TRUE(trigger.made()) << "the trigger could not be made: " << trigger.error();
    const std::string tracings =
        "SELECT COUNT(*) FROM log_ctg_saved WHERE request = " + std::to_string(refusedRequest);
    const std::string savedAsName = stem + "new";
    const struct {
        const char* label;
        bool saveAs;
        std::string said;
    } cases[] = {
        {"save-as", true, "Refused save-as \"" + savedAsName + "\": the database did not store it ("},
        {"save", false, "Refused save: the database did not store it ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        if (c.saveAs) {
            EXPECT_EQ(csaSaveAsPatient(&cs, &header, mother, refusedRequest, static_cast<int32_t>(savedAsName.size()),
                                       savedAsName.c_str()),
                      INT_MAX);
        } else {
            int32_t saved = -1;
            EXPECT_EQ(csaSavePatient(&cs, &header, mother, refusedRequest, &saved), -1);
            EXPECT_EQ(saved, 0);
        }
        EXPECT_FALSE(log.contains("Patient Saved"));
        EXPECT_EQ(log.count(c.said), 1) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains("tracings refused by the test); patient " + std::string(patient)))
            << ::testing::PrintToString(log.lines());
        EXPECT_EQ(queryOne("SELECT COUNT(*) FROM patient WHERE name = '" + savedAsName + "'"), "0");
        EXPECT_EQ(queryOne(rows), held);
        EXPECT_EQ(queryOne(tracings), "0");
    }
}

TEST_F(PatientSaveTest, AnotherCoreServicesPatientIsNeitherSavedNorReportedSaved) {
    CoreDataManagerServices remote{nullptr, [](void*, ORVACoreDataManager*, int32_t, int32_t, int32_t,
                                               ORVACoreManagerPatient*) { return 0; },
                                   nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &remote), 0);
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
    const int32_t foreign = 0x00060001;
    ASSERT_EQ(cdmCreateRemotePatient(cdm, foreign), foreign);
    const std::string copies = "SELECT COUNT(*) FROM patient WHERE name = 'Copy of a foreign patient'";
    const std::string before = queryOne(copies);
    int32_t saved = -1;
    EXPECT_EQ(csaSavePatient(&cs, &header, foreign, -1, &saved), 0);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(csaSaveAsPatient(&cs, &header, foreign, -1, 25, "Copy of a foreign patient"), INT_MAX);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(queryOne(copies), before);
    // Our own patient saves under the same name, so the check above could see a row.
    EXPECT_NE(csaSaveAsPatient(&cs, &header, id, -1, 25, "Copy of a foreign patient"), INT_MAX);
    EXPECT_EQ(std::atoi(queryOne(copies).c_str()), std::atoi(before.c_str()) + 1);
}

// A start, save or save-as names a patient by its whole id, its core service's id base in the
// upper half: this core service's own patient is started and saved with no refusal noted, another
// core service's id is not, and its cause names the patient.
TEST_F(PatientSaveTest, StartAndSavesOfAnOwnPatientAreDoneAndOfAnotherCoreServicesIdRefusedWithTheCause) {
    const int32_t opened = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(opened, INT_MAX);
    const int32_t foreignBase = static_cast<int32_t>(static_cast<uint32_t>(kIdBase) + 0x00010000u);
    struct Request {
        const char* what;
        std::function<bool(int32_t)> done;  // runs it for a patient; true when it was carried out
    };
    const std::vector<Request> requests{
        {"start",
         [&](int32_t patient) {
             int32_t started = -1;
             csaStartPatient(&cs, &header, patient, &started);
             return started == 1;
         }},
        {"save",
         [&](int32_t patient) {
             int32_t saved = -1;
             csaSavePatient(&cs, &header, patient, -1, &saved);
             return saved == 1;
         }},
        {"save-as",
         [&](int32_t patient) {
             const int32_t reference = csaSaveAsPatient(&cs, &header, patient, -1, 9, "own check");
             return reference != INT_MAX && reference > 0;
         }},
    };
    for (const Request& r : requests) {
        // The start is of the patient opened here; the saves are of the running one.
        const int32_t own = std::string(r.what) == "start" ? opened : id;
        for (const bool foreign : {false, true}) {
            const int32_t patient = foreign ? (foreignBase | (own & 0xFFFF)) : own;
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(patient));
            SCOPED_TRACE(std::string(r.what) + " of " + text);
            CdmRefusalScope said;
            EXPECT_EQ(r.done(patient), !foreign);
            EXPECT_EQ(said.reason(),
                      foreign ? "patient " + std::string(text) + " is not a patient of this core service" : "");
        }
    }
}

}  // namespace

}  // namespace patient_save_test
