// Every way an instructor's value enters a patient, driven with pellamar-instructor over the real
// UI port of a running Pellamar (-simtype valdo, the private database): each value class is done
// as the tool says or refused as it says. A row checks the tool's exit status and words, the
// service's log line, the database's log rows for the patient, and the patient a few simulated
// minutes later: no vital sign at the edge of its domain, and the fluid balance equal to what was
// given less what was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DataIdentifier.h"
#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PatientPhysiology.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace instructor_entry_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(60);
constexpr auto kEffect = seconds(240);
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kRestingAdultProfile = 6;
constexpr float kSpeed = 8.0f;           // patient time runs this much faster than the clock
constexpr float kSettleSeconds = 120.0f;  // simulated time after each command before its state is judged

std::string sql(const std::string& statement) {
    auto rows = pellamartest::queryRows(kDatabase, statement);
    if (!rows) return "<failed>";
    return rows->empty() || (*rows)[0].empty() ? "<none>" : (*rows)[0][0];
}

std::string hex(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(id));
    return b;
}

// Rows of a training case of its own on the resting adult's profile, with the given baseline;
// removed again.
class StoredTrainingCase {
public:
    // `drugKey`: the custom drug key of the row ("NULL" for none); a row read as a user's gives
    // that user's custom drug list.
    StoredTrainingCase(int32_t profile, const std::vector<std::pair<std::string, float>>& baseline,
                       const std::string& drugKey = "NULL") {
        const std::string next = sql("SELECT GREATEST(COALESCE(MAX(id), 0), 9000) + 1 FROM training_case");
        if (next == "<none>" || next == "<failed>") return;
        const int32_t id = std::atoi(next.c_str());
        if (sql("INSERT INTO training_case (id, name, description, patient_id, custom_drug_key) VALUES (" +
                std::to_string(id) + ", 'Entry test " + std::to_string(::getpid()) + "', NULL, " +
                std::to_string(profile) + ", " + drugKey + ")") != "<none>")
            return;
        id_ = id;
        for (const auto& [name, value] : baseline) {
            if (sql("INSERT INTO training_case_baseline (tc_id, refname, value, onset, override_on, operation) VALUES (" +
                    std::to_string(id) + ", '" + name + "', " + std::to_string(value) + ", 0, 0, 0)") != "<none>")
                ok_ = false;
        }
    }
    ~StoredTrainingCase() {
        if (id_ == 0) return;
        sql("DELETE FROM training_case_baseline WHERE tc_id = " + std::to_string(id_));
        sql("DELETE FROM training_case_run WHERE tc_id = " + std::to_string(id_));
        sql("DELETE FROM training_case WHERE id = " + std::to_string(id_));
    }
    StoredTrainingCase(const StoredTrainingCase&) = delete;
    StoredTrainingCase& operator=(const StoredTrainingCase&) = delete;
    int32_t id() const { return ok_ ? id_ : 0; }

private:
    int32_t id_ = 0;
    bool ok_ = true;
};

// A stored profile of its own: the resting adult's rows with one value replaced.
class StoredProfile {
public:
    StoredProfile(const std::string& variable, float value) {
        name_ = "Entry test profile " + std::to_string(::getpid()) + "-" +
                std::to_string(steady_clock::now().time_since_epoch().count());
        if (sql("INSERT INTO patient (name, drug_list_id, patient_type) SELECT '" + name_ +
                "', drug_list_id, patient_type FROM patient WHERE id = " + std::to_string(kRestingAdultProfile)) !=
            "<none>")
            return;
        const std::string id = sql("SELECT MAX(id) FROM patient WHERE name = '" + name_ + "'");
        if (id == "<none>" || id == "<failed>") return;
        const std::string of = std::to_string(kRestingAdultProfile);
        if (sql("INSERT INTO patient_parameter (patient_id, name, value, changed) SELECT " + id +
                ", name, value, changed FROM patient_parameter WHERE patient_id = " + of + " AND name <> '" +
                variable + "'") != "<none>" ||
            sql("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + id + ", '" + variable +
                "', " + std::to_string(value) + ", 1)") != "<none>" ||
            sql("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) SELECT " +
                id + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = " +
                of) != "<none>")
            return;
        id_ = std::atoi(id.c_str());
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
    int32_t id() const { return id_; }

private:
    std::string name_;
    int32_t id_ = 0;
};

class InstructorEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Patient ids come again with every run of the service on the same database: only the
        // rows written from now on are this run's patient's.
        firstLogRow_ = std::atoll(sql("SELECT COALESCE(MAX(id), 0) FROM log_message").c_str());
        pellamar_ = new pellamartest::PellamarProcess;
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(*pellamar_, &base_, 71, seconds(180)));
        client_ = new instructor::InstructorClient;
        std::string idText;
        ASSERT_NO_FATAL_FAILURE(
            systemtest::openAndStartPatient(*pellamar_, *client_, base_, kRestingAdultProfile, kAnswer, &patient_, &idText));
        client_->subscribeEvents(patient_);
        auto sped = client_->speed(patient_, kSpeed, kAnswer);
        ASSERT_TRUE(sped.has_value()) << pellamar_->output();
    }
    static void TearDownTestSuite() {
        delete client_;
        client_ = nullptr;
        if (pellamar_ != nullptr) {
            pellamar_->signal(SIGTERM);
            pellamar_->waitExit(seconds(120));
        }
        delete pellamar_;
        pellamar_ = nullptr;
    }

    // The patient's values now, as a new subscription reads them.
    static std::map<std::string, float> valuesNow(const std::vector<std::string>& names) {
        instructor::InstructorClient reader;
        std::string error;
        std::map<std::string, float> out;
        if (!reader.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) return out;
        auto got = reader.subscribe(patient_, names, 120000, kAnswer);
        if (got)
            for (const auto& v : *got) out[v.name] = v.value;
        return out;
    }
    static float valueNow(const std::string& name) {
        auto v = valuesNow({name});
        return v.count(name) != 0 ? v[name] : NAN;
    }
    // Waits until `seconds` of patient time (PATIENT_TIME counts ms) have passed from now.
    static bool settle(float seconds) {
        const float from = valueNow("PATIENT_TIME") / 1000.0f;
        const auto deadline = steady_clock::now() + kEffect;
        while (steady_clock::now() < deadline) {
            if (valueNow("PATIENT_TIME") / 1000.0f >= from + seconds) return true;
            std::this_thread::sleep_for(milliseconds(500));
        }
        return false;
    }
    // Rows of the patient holding `number` as a value of its own: "100000" must not be found inside
    // 0.100000 or 1000000, which other rows of the run may well hold.
    static int64_t logRowsHolding(const std::string& number) {
        std::string pattern;
        for (char ch : number) {
            if (ch == '+' || ch == '.') pattern += std::string("[") + ch + "]";
            else pattern += ch;
        }
        const std::string count = sql("SELECT COUNT(*) FROM log_message WHERE id > " + std::to_string(firstLogRow_) +
                                      " AND ref = '" + std::to_string(patient_) + "' AND CONCAT_WS('|', c4, c5, c6, c7, c8, value_a, value_b) REGEXP '(^|[^0-9.])" +
                                      pattern + "([.]0*)?([^0-9]|$)'");
        return count == "<failed>" || count == "<none>" ? -1 : std::atoll(count.c_str());
    }

    static int32_t base_;
    static int32_t patient_;
    static int64_t firstLogRow_;
    static pellamartest::PellamarProcess* pellamar_;
    static instructor::InstructorClient* client_;
};

int32_t InstructorEntry::base_ = 0;
int32_t InstructorEntry::patient_ = 0;
int64_t InstructorEntry::firstLogRow_ = 0;
pellamartest::PellamarProcess* InstructorEntry::pellamar_ = nullptr;
instructor::InstructorClient* InstructorEntry::client_ = nullptr;

// The vital signs a few simulated minutes after a command: none at a domain's edge (HR 30 and
// MAP 400 and CO 1000 are where the domains stop a wrecked patient).
void expectNoVitalAtAnEdge(const std::map<std::string, float>& v) {
    ASSERT_EQ(v.size(), 4u);
    EXPECT_GT(v.at("HR"), 31.0f);
    EXPECT_LT(v.at("HR"), 250.0f);
    EXPECT_GT(v.at("MAP"), 20.0f);
    EXPECT_LT(v.at("MAP"), 300.0f);
    EXPECT_GT(v.at("CO"), 0.0f);
    EXPECT_LT(v.at("CO"), 900.0f);
}

struct EntryCase {
    const char* what;
    std::string args;  // {P}: the patient
    int code;
    std::string said;        // in the tool's output (exit 0) or error output
    std::string logLine;     // the service's log holds it ("" for none to look for)
    float balanceChange;     // ml, what the fluid balance moves by
    std::string notLogged;   // no log row of the patient holds this text ("" for none)
    std::function<void()> state;  // the patient afterwards, beyond the vital signs
    std::function<void()> before = nullptr;  // what the row needs done before its command
    std::function<void()> after = nullptr;   // checked right after the command, before the patient runs on
};

TEST_F(InstructorEntry, EachValueIsDoneAsTheToolSaysOrRefusedAsItSays) {
    const std::string P = hex(patient_);
    auto replace = [&](std::string s) {
        for (size_t at = s.find("{P}"); at != std::string::npos; at = s.find("{P}")) s.replace(at, 3, P);
        return s;
    };
    // A drug's level, set or overridden by name, passes the bounds a dose of that drug does.
    const float adrenalineBefore = valueNow("Adrenaline");
    ASSERT_FALSE(std::isnan(adrenalineBefore)) << "the patient has no drug variable Adrenaline\n" << pellamar_->output();
    auto adrenalineUnchanged = [adrenalineBefore] {
        EXPECT_NEAR(valueNow("Adrenaline"), adrenalineBefore, 0.5f) << "a refused drug level reached the patient";
    };
    // A refused speed leaves the patient at the speed it ran at: its time keeps pace with the
    // wall clock at that speed (judged over 10 s of patient time, within a fifth).
    auto keepsItsSpeed = [] {
        const auto list = client_->listPatients(kAnswer);
        ASSERT_TRUE(list.has_value());
        bool found = false;
        for (const auto& e : *list) {
            if (e.id != patient_) continue;
            found = true;
            float speed = 0.0f;
            std::memcpy(&speed, &e.words[2], sizeof speed);
            EXPECT_EQ(speed, kSpeed) << "the list names another speed";
        }
        EXPECT_TRUE(found);
        const float from = valueNow("PATIENT_TIME") / 1000.0f;
        const auto start = steady_clock::now();
        ASSERT_TRUE(settle(10.0f));
        const float patientSeconds = valueNow("PATIENT_TIME") / 1000.0f - from;
        const float wallSeconds = duration<float>(steady_clock::now() - start).count();
        EXPECT_LT(patientSeconds / wallSeconds, 1.2f * kSpeed) << "the patient ran faster than its speed";
    };
    const size_t patientsBefore = client_->listPatients(kAnswer).value_or(std::vector<instructor::ListEntry>{}).size();
    auto noPatientAdded = [patientsBefore] {
        const auto list = client_->listPatients(kAnswer);
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->size(), patientsBefore) << "a patient was opened from a profile the database does not hold";
    };
    // The last speed row of the patient (the log's record of event 279): {success, speed}, the
    // speed as given, however small (never "0.000000" for 1e-07).
    auto speedRowSays = [](const std::string& success, const std::string& speed) {
        const std::string where = " FROM log_message WHERE id > " + std::to_string(firstLogRow_) +
                                  " AND code = " + std::to_string(0x2000008) + " AND ref = '" +
                                  std::to_string(patient_) + "' ORDER BY id DESC LIMIT 1";
        std::string row;
        for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
            row = sql("SELECT CONCAT(c4, '|', c5)" + where);
            if (row == success + "|" + speed) break;
            std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_EQ(row, success + "|" + speed) << "the speed row does not carry the speed given";
    };
    const std::vector<EntryCase> cases = {
        {"a drug level of 1e30", "set {P} Adrenaline 1e30", 1, "refused",
         "Refused value of Adrenaline (instructor): 1e+30 is outside its plausible range 0..1e+06", 0.0f, "1e+30",
         adrenalineUnchanged},
        // The WARNING is given once per drug and patient: the first refusal's line said it.
        {"a negative drug level", "set {P} Adrenaline -1", 1, "refused", "", 0.0f, "", adrenalineUnchanged},
        {"a drug level of 1e30 overridden", "override {P} Adrenaline 1e30", 1, "refused", "", 0.0f, "1e+30",
         adrenalineUnchanged},
        {"a drug level of 1e7", "set {P} Adrenaline 1e7", 1, "refused", "", 0.0f, "", adrenalineUnchanged},
        {"a plausible drug level", "set {P} Adrenaline 0", 0, "set Adrenaline 0", "", 0.0f, "",
         [] { EXPECT_NEAR(valueNow("Adrenaline"), 0.0f, 0.01f); }},
        {"a crystalloid volume of 1e30 ml", "fluids {P} user_cryi 1e30", 1, "refused", "Refused value of user_cryi (fluids): volume 1e+30 ml",
         0.0f, "1e+30", nullptr},
        {"100000 ml: three zeros too many", "fluids {P} user_coli 100000", 1, "refused",
         "Refused value of user_coli (fluids): volume 100000 ml is outside what one administration may give", 0.0f,
         "100000", nullptr},
        {"a negative volume", "fluids {P} user_cryi -500", 1, "refused", "", 0.0f, "", nullptr},
        // Said again, to the application that asked, with its true cause: not a guess at a bad
        // list or a missing subscription.
        {"a crystalloid volume of 6000 ml after the refused ones", "fluids {P} user_cryi 6000", 1,
         "a volume must be from 0 to 5000 ml",
         "patient data values (2/8): Refused value of user_cryi (fluids): volume 6000 ml is outside what one "
         "administration may give (0..5000 ml); patient {P}",
         0.0f, "", nullptr},
        {"a heart rate given as a fluid", "fluids {P} HR 100", 1, "HR is not a fluid",
         "patient data values (2/8): Refused value of HR (fluids): not a fluid (the fluids are user_cryi, user_coli, "
         "user_vethv, user_fl, user_prbci, user_wbi); patient {P}",
         0.0f, "", nullptr},
        {"a loss of four bodies' worth", "fluids {P} user_vethv 20000", 1, "refused",
         "Refused value of user_vethv (fluids): volume 20000 ml is outside what one administration may take", 0.0f,
         "20000", nullptr},
        {"a loss of a body's worth: more than the circulation can lose", "fluids {P} user_vethv 4000", 1, "refused",
         "Refused value of user_vethv (fluids): a loss of 4000 ml is more than the circulation can lose", 0.0f, "",
         nullptr},
        {"a loss the circulation can give", "fluids {P} user_vethv 1500 30000", 0, "fluids user_vethv 1500", "",
         -1500.0f, "", nullptr},
        {"a body's worth of colloid, all at once", "fluids {P} user_coli 5000", 0, "fluids user_coli 5000", "",
         5000.0f, "", nullptr},
        {"a ramp to a refused target", "ramp {P} HR_FACTOR 0 2000", 1, "refused",
         "Refused value of HR_FACTOR (instructor): 0 is outside its plausible range", 0.0f, "",
         [] { EXPECT_EQ(valueNow("HR_FACTOR"), 1.0f) << "the refused ramp ran part of the way"; }},
        // A value the clamp limits would move is refused naming the range it can take, never
        // taken and read back clamped; one at a clamp edge is read back as set.
        {"a compliance factor below its clamp limit", "set {P} SACOMPLIANCE_FACTOR 0.3", 1, "refused",
         "Refused value of SACOMPLIANCE_FACTOR (instructor): 0.3 is outside its plausible range 0.5..5", 0.0f, "",
         [] { EXPECT_EQ(valueNow("SACOMPLIANCE_FACTOR"), 1.0f) << "the refused factor reached the patient"; }},
        {"a bronchial resistance factor at its clamp limit", "set {P} LEFT_BR_RES_FACTOR 0.3", 0,
         "set LEFT_BR_RES_FACTOR 0.3", "", 0.0f, "", [] { EXPECT_EQ(valueNow("LEFT_BR_RES_FACTOR"), 0.3f); }},
        {"a ramp to a refused valve factor", "ramp {P} AORTIC_VALVE_RES_FACTOR 0 2000", 1, "refused",
         "Refused value of AORTIC_VALVE_RES_FACTOR (instructor)", 0.0f, "",
         [] { EXPECT_EQ(valueNow("AORTIC_VALVE_RES_FACTOR"), 1.0f) << "the refused ramp ran part of the way"; }},
        // Profile ids are read whole: 65542 is not profile 6, 99999 not 34463; 0x7FFFFFFF is the id
        // of no profile, not a default passive patient; none opens a patient, each is answered at
        // once and its refusal names its true cause.
        {"a profile id 65536 past the resting adult's", "open 65542", 6,
         "refused: no patient was opened from profile 65542: the core service has no such profile",
         "Refused profile 65542, asked for by", 0.0f, "", noPatientAdded},
        {"a profile id of five digits", "open 99999", 6, "no patient was opened from profile 99999",
         "Refused profile 99999, asked for by", 0.0f, "", noPatientAdded},
        {"the id of no profile", "open 2147483647", 6, "no patient was opened from profile 2147483647",
         "Refused profile 2147483647, asked for by", 0.0f, "", noPatientAdded},
        // Profiles 4 and 5 are in the database, refused for their reflex rows (five kinds; kind 7
        // twice): said so, not said to be missing.
        {"a profile whose reflex rows lack a kind", "open 4", 6, "no patient was opened from profile 4",
         "profile \"Incomplete\" is in the database, but its reflex parameters "
         "are refused: it must hold exactly one row of each kind 2 to 7",
         0.0f, "", noPatientAdded},
        {"a profile with a reflex kind twice", "open 5", 6, "no patient was opened from profile 5",
         "profile \"Doubled Reflex\" is in the database, but its reflex "
         "parameters are refused",
         0.0f, "", noPatientAdded},
        // Speeds: below a tenth of real time (a speed of 1e-30 ran the patient at about 95 times
        // real time and wrote millions of scheduler WARNINGs), 0 and negative are refused with the
        // range, and the patient keeps its speed.
        {"a speed of 1e-30", "speed {P} 1e-30", 1,
         "kept its speed: speed 1e-30 is outside the accepted range 0.1..50",
         "Refused speed 1e-30 for patient {P}: a speed must be a number from 0.1 to 50", 0.0f, "",
         [&] { keepsItsSpeed(); speedRowSays("0", "1e-30"); }},
        {"a speed just under the floor", "speed {P} 0.0999", 1,
         "kept its speed: speed 0.0999 is outside the accepted range 0.1..50", "Refused speed 0.0999 for patient {P}",
         0.0f, "", [&] { keepsItsSpeed(); speedRowSays("0", "0.099900"); }},
        {"a speed of 1e-7", "speed {P} 1e-7", 1, "kept its speed: speed 1e-07 is outside the accepted range 0.1..50",
         "Refused speed 1e-07 for patient {P}", 0.0f, "", [&] { keepsItsSpeed(); speedRowSays("0", "1e-07"); }},
        {"a speed of 0", "speed {P} 0", 1, "kept its speed: speed 0 is outside the accepted range 0.1..50",
         "Refused speed 0 for patient {P}", 0.0f, "", [&] { keepsItsSpeed(); speedRowSays("0", "0.000000"); }},
        {"a negative speed", "speed {P} -2", 1, "kept its speed: speed -2 is outside the accepted range 0.1..50",
         "Refused speed -2 for patient {P}", 0.0f, "", [&] { keepsItsSpeed(); speedRowSays("0", "-2.000000"); }},
        // Faster than the physiology keeps up with: run at 50, as the tool and the row say; then
        // back to the table's speed.
        {"a speed above the cap", "speed {P} 1000", 0, "speed 50",
         "Speed 1000 for patient {P} is more than the physiology keeps up with: running at speed 50", 0.0f, "",
         [&] {
             speedRowSays("1", "50.000000");
             ASSERT_TRUE(client_->speed(patient_, kSpeed, kAnswer).has_value());
         }},
        // A start starts an opened patient only: a running one runs on, and the tool says the start
        // did nothing (the service answers it as started); a paused one is refused with its cause
        // and stays paused until its resume.
        {"a start of the running patient", "start {P}", 1,
         "is running already (it was started before): nothing was done", "", 0.0f, "",
         nullptr},
        // (The tool prints "<patient> not started" on its standard output.)
        {"a start of a paused patient", "start {P}", 1, "",
         "Refused start: the patient is paused (started already, held by a pause): resume it; patient {P}", 0.0f, "",
         nullptr, [] { ASSERT_TRUE(client_->pause(patient_, true, kAnswer).has_value()); },
         [] {
             const auto list = client_->listPatients(kAnswer);
             ASSERT_TRUE(list.has_value());
             for (const auto& e : *list) {
                 if (e.id == patient_) {
                     EXPECT_EQ(e.words[1], 7) << "the refused start changed the patient's state";
                 }
             }
             ASSERT_TRUE(client_->pause(patient_, false, kAnswer).has_value());
         }},
        // A ramp moves from the value held now: not from a "no value" marker, nor of a value the
        // model computes every tick; each refusal says its true cause and who asked.
        {"a ramp from the no-value marker", "ramp {P} CERVIX_DILATION 5 10000", 1, "refused",
         "Refused value of CERVIX_DILATION (instructor): CERVIX_DILATION has no value yet (marker -99999): set it, "
         "then ramp it; patient {P}; asked for by application 0x",
         0.0f, "", [] { EXPECT_EQ(valueNow("CERVIX_DILATION"), -99999.0f) << "the refused ramp moved the value"; }},
        {"a ramp of a value computed every tick", "ramp {P} MAP 80 10000", 1, "refused",
         "Refused value of MAP (instructor): MAP is computed every tick (by the model, or from what the mannequin "
         "measures): it is never ramped; override it to hold a value",
         0.0f, "", nullptr},
        // A dose just above the limit is named as given, not as the limit.
        {"a dose just above the limit", "drug {P} Adrenaline 1000001", 1, "refused",
         "Refused dose of Adrenaline: 1000001 is not a finite number from 0 to 1e+06; patient {P}; asked for by "
         "application 0x",
         0.0f, "", adrenalineUnchanged},
        {"the pulse oximeter's probe off", "set {P} SPO2_PROBE 0", 0, "set SPO2_PROBE 0", "", 0.0f, "",
         [] {
             // No signal is the model's -99999, not a saturation of 0.
             const auto v = valuesNow({"EXT_SPO2", "SAO2"});
             ASSERT_EQ(v.size(), 2u);
             EXPECT_EQ(v.at("EXT_SPO2"), -99999.0f);
             EXPECT_GT(v.at("SAO2"), 90.0f);
             EXPECT_EQ(pellamar_->output().find("Value -99999 of SPO2PM"), std::string::npos);
         }},
        {"the probe on again", "set {P} SPO2_PROBE 1", 0, "set SPO2_PROBE 1", "", 0.0f, "",
         [] {
             const float spo2 = valueNow("EXT_SPO2");
             EXPECT_GT(spo2, 90.0f);
             EXPECT_LE(spo2, 100.0f);
         }},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        const float balance = valueNow("ACCU_FLUID_BALANCE");
        ASSERT_FALSE(std::isnan(balance)) << pellamar_->output();
        if (c.before) c.before();
        const systemtest::ToolRun r = systemtest::runTool(base_, replace(c.args), "entry");
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.said), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        if (!c.logLine.empty()) {
            const std::string logLine = replace(c.logLine);
            EXPECT_TRUE(pellamar_->waitForLine(logLine, kAnswer)) << pellamar_->output();
            // The refusal's line names the patient too.
            const std::string log = pellamar_->output();
            const size_t at = log.find(logLine);
            const size_t end = at == std::string::npos ? at : log.find('\n', at);
            const std::string line =
                log.substr(at == std::string::npos ? 0 : at, end == std::string::npos ? 0 : end - at);
            if (c.args.rfind("open ", 0) == 0) {
                // Of a profile, not a patient: it names who asked.
                EXPECT_NE(line.find("no patient opened"), std::string::npos) << log;
            } else {
                EXPECT_TRUE(line.find("; patient " + hex(patient_)) != std::string::npos ||
                            line.find("for patient " + hex(patient_)) != std::string::npos)
                    << log;
            }
        }
        if (c.after) c.after();
        ASSERT_TRUE(settle(kSettleSeconds)) << "the patient's time did not move on\n" << pellamar_->output();
        // A loss is taken as fast as the veins refill: its balance may take some minutes more.
        float after = valueNow("ACCU_FLUID_BALANCE");
        for (auto deadline = steady_clock::now() + kEffect;
             std::fabs(after - balance - c.balanceChange) > 25.0f && steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(seconds(1));
            after = valueNow("ACCU_FLUID_BALANCE");
        }
        EXPECT_NEAR(after - balance, c.balanceChange, 25.0f) << "balance " << balance << " -> " << after;
        expectNoVitalAtAnEdge(valuesNow({"HR", "MAP", "CO", "SAO2"}));
        if (!c.notLogged.empty()) {
            EXPECT_EQ(logRowsHolding(c.notLogged), 0) << "a log row holds the refused value";
        }
        if (c.state) c.state();
    }
}

// A training case whose baseline holds a refused value is refused whole with its true cause:
// nothing is started, no patient is left, and the log names the variable and the patient.
TEST_F(InstructorEntry, ATrainingCaseWithARefusedBaselineIsRefusedAndNothingStarts) {
    StoredTrainingCase trainingCase(kRestingAdultProfile, {{"HR_FACTOR", 2.0f}, {"PEEP", 1000.0f}});
    ASSERT_GT(trainingCase.id(), 0) << "the training case rows could not be made";
    auto before = client_->listPatients(kAnswer);
    ASSERT_TRUE(before.has_value());
    const systemtest::ToolRun r =
        systemtest::runTool(base_, "training-case " + std::to_string(trainingCase.id()), "entry-case");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("status 12"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("status 12: a baseline value was refused"), std::string::npos) << r.err;
    EXPECT_TRUE(pellamar_->waitForLine("Refused value of PEEP (baseline): 1000 is outside its plausible range", kAnswer))
        << pellamar_->output();
    EXPECT_EQ(pellamar_->output().find("Baseline for refname PEEP skipped: the patient has no such variable"),
              std::string::npos);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM training_case_run WHERE tc_id = " + std::to_string(trainingCase.id())), "0");
    // The patient opened for the case is gone again: the list holds what it held before.
    const auto deadline = steady_clock::now() + kAnswer;
    std::optional<std::vector<instructor::ListEntry>> after;
    do {
        after = client_->listPatients(kAnswer);
    } while (after && after->size() != before->size() && steady_clock::now() < deadline);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), before->size()) << "a patient of the refused case was left";
}

// A baseline value inside its variable's range but not one of its whole numbers (a flag's 0.5) is
// refused with status 12 too: the tool says what the status means and where the cause is named,
// never a cause it cannot know (the value is not outside the range); the WARNING names the true one.
TEST_F(InstructorEntry, ATrainingCaseWithAFlagsHalfIsRefusedWithoutAGuessedCause) {
    StoredTrainingCase trainingCase(kRestingAdultProfile, {{"CRANIECTOMY", 0.5f}});
    ASSERT_GT(trainingCase.id(), 0) << "the training case rows could not be made";
    const systemtest::ToolRun r =
        systemtest::runTool(base_, "training-case " + std::to_string(trainingCase.id()), "entry-case-half");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("status 12"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("status 12: a baseline value was refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"Refused value of <variable> (baseline): ...\" names the variable, the value and why"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("outside"), std::string::npos) << "a cause the tool cannot know\n" << r.err;
    EXPECT_TRUE(pellamar_->waitForLine("Refused value of CRANIECTOMY (baseline): 0.5", kAnswer)) << pellamar_->output();
}

// A training case on a profile the patient refuses is answered with a status that says so.
TEST_F(InstructorEntry, ATrainingCaseOnARefusedProfileSaysTheProfileWasRefused) {
    StoredProfile profile("PEEP", 1000.0f);
    ASSERT_GT(profile.id(), 0) << "the profile rows could not be made";
    StoredTrainingCase trainingCase(profile.id(), {});
    ASSERT_GT(trainingCase.id(), 0) << "the training case rows could not be made";
    const systemtest::ToolRun r =
        systemtest::runTool(base_, "training-case " + std::to_string(trainingCase.id()), "entry-profile");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("status 11"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("its profile holds values the patient does not accept"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
    EXPECT_TRUE(pellamar_->waitForLine("Refused value of PEEP (profile)", kAnswer)) << pellamar_->output();
}

// Every fluid the service knows (the physiology's own list) is taken by the tool's `fluids`; a
// variable that is no fluid (a sample of the patient's own list) is refused as none: exit 1, the
// tool and the service's line say so, and nothing is given.
TEST_F(InstructorEntry, FluidsOfEveryFluidAreTakenAndOfAnyOtherVariableRefusedAsNone) {
    const std::string P = hex(patient_);
    // The fluids: the external names of the identifiers the physiology takes as fluids, from its
    // own tables (the identifiers by index, the external names of their model names).
    namespace model = com_kelmo::model;
    std::vector<std::string> fluids;
    for (const model::DataIdentifier& row : model::g_physiologyIdentifiers) {
        if (!model::isFluid(row.index)) continue;
        for (const model::IdentifierAlias& alias : model::g_identifierAliases)
            if (std::strncmp(alias.modelName, row.name, sizeof alias.modelName) == 0) fluids.push_back(alias.externalName);
    }
    ASSERT_EQ(fluids.size(), 6u);
    const systemtest::ToolRun listed = systemtest::runTool(base_, "variables " + P, "entry-variables");
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::vector<std::string> others;
    size_t seen = 0;
    for (size_t at = 0, end; at < listed.out.size(); at = end + 1) {
        end = listed.out.find('\n', at);
        if (end == std::string::npos) end = listed.out.size();
        const std::string name = listed.out.substr(at, end - at);
        if (name.empty() || std::find(fluids.begin(), fluids.end(), name) != fluids.end()) continue;
        // Every 60th of the patient's other variables (fewer than the refusal lines one address
        // may have said in a window), and the heart rate.
        if (seen++ % 60 == 0 || name == "HR") others.push_back(name);
    }
    ASSERT_GT(others.size(), 8u) << listed.out;
    for (const std::string& fluid : fluids) {
        SCOPED_TRACE(fluid);
        // A volume of 0 is taken (it ends a running administration of the fluid) and gives nothing.
        const systemtest::ToolRun r = systemtest::runTool(base_, "fluids " + P + " " + fluid + " 0", "entry-fluid");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("fluids " + fluid + " 0"), std::string::npos) << r.out;
    }
    for (const std::string& name : others) {
        SCOPED_TRACE(name);
        const float balance = valueNow("ACCU_FLUID_BALANCE");
        const systemtest::ToolRun r = systemtest::runTool(base_, "fluids " + P + " " + name + " 100", "entry-fluid");
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("(" + name + " is not a fluid: the fluids are"), std::string::npos) << r.err;
        // Said by the physiology, or before it for a variable no model computes.
        EXPECT_TRUE(pellamar_->waitForLine("Refused value of " + name + " (fluids): not a fluid", kAnswer))
            << pellamar_->output();
        EXPECT_NEAR(valueNow("ACCU_FLUID_BALANCE"), balance, 5.0f) << "something was given";
    }
}

// Ids are read whole on the command line and the wire: a drug list or scenario id whose low 16
// bits name one the database holds (65541 and list 5, 65626 and scenario 90) is refused, never
// taken for that one, while the one itself works; a drug list within the range that holds no
// drug is a list a training case starts on.
TEST_F(InstructorEntry, DrugListAndScenarioIdsAreReadWhole) {
    const std::string P = hex(patient_);
    // Users whose custom drug lists are list 5, a list of no drug (12), and 65541.
    StoredTrainingCase list5(kRestingAdultProfile, {}, "5");
    StoredTrainingCase list12(kRestingAdultProfile, {}, "12");
    StoredTrainingCase list65541(kRestingAdultProfile, {}, "65541");
    StoredTrainingCase trainingCase(kRestingAdultProfile, {});
    ASSERT_GT(list5.id(), 0);
    ASSERT_GT(list12.id(), 0);
    ASSERT_GT(list65541.id(), 0);
    ASSERT_GT(trainingCase.id(), 0);
    const std::string tc = std::to_string(trainingCase.id());
    auto patientOf = [](const systemtest::ToolRun& r) {
        const size_t at = r.out.find("patient 0x");
        return at == std::string::npos ? 0 : static_cast<int32_t>(std::strtoul(r.out.c_str() + at + 8, nullptr, 16));
    };
    struct IdCase {
        const char* what;
        std::string args;
        int code;
        std::string said;     // in the tool's output (exit 0) or error output
        std::string logLine;  // "" for none to look for
    };
    const std::vector<IdCase> cases = {
        {"drug list 5 for the whole service", "drug-list all 1 5", 0, "drug set 0x", ""},
        {"drug list 65541 for the whole service", "drug-list all 1 65541", 1,
         "refused: drug list 65541 of patient type 1 was not loaded for the whole core service",
         "load system drug patref (4/4): Refused drug list 65541 of patient type 1 for the whole core service: a "
         "drug list id is a whole number from 0 to 65535"},
        {"drug list 0xFFFF0005 for the patient", "drug-list " + P + " 0 0xFFFF0005", 1,
         "refused: drug list 4294901765 of patient type 0 was not loaded for " + P,
         "Refused drug list 4294901765 of patient type 0 for patient " + P},
        {"a training case on a user's list 5", "training-case " + tc + " " + std::to_string(list5.id()), 0, "status 1",
         ""},
        {"a training case on a user's list of no drug", "training-case " + tc + " " + std::to_string(list12.id()), 0,
         "status 1", ""},
        {"a training case on a user's list 65541", "training-case " + tc + " " + std::to_string(list65541.id()), 1,
         "status 5",
         "Failed to load user custom drug file 65541 for training case id " + tc + ": Refused drug list 65541"},
        {"scenario 65626", "scenario-open " + P + " 65626", 1,
         "refused: the scenario engine could not open scenario 65626 for patient " + P, ""},
        {"scenario 0xFFFF005A", "scenario-open " + P + " 0xFFFF005A", 1,
         "could not open scenario 4294901850 for patient " + P, ""},
        {"scenario 90", "scenario-open " + P + " 90", 0, "0x", ""},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto scenariosBefore = client_->scenarioList(kAnswer);
        ASSERT_TRUE(scenariosBefore.has_value());
        const systemtest::ToolRun r = systemtest::runTool(base_, c.args, "entry-id");
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        if (!c.logLine.empty()) {
            EXPECT_TRUE(pellamar_->waitForLine(c.logLine, kAnswer)) << pellamar_->output();
        }
        // What opened is let go again; a refused scenario opened none.
        if (c.args.rfind("training-case", 0) == 0) {
            const int32_t opened = patientOf(r);
            if (opened != 0) {
                EXPECT_TRUE(client_->stop(opened, kAnswer).has_value());
            }
        } else if (c.args.rfind("scenario-open", 0) == 0) {
            const auto after = client_->scenarioList(kAnswer);
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->size(), scenariosBefore->size() + (c.code == 0 ? 1 : 0)) << "scenarios open";
            if (c.code == 0) {
                // The one opened is the scenario asked for, under its own id.
                const int32_t ref = static_cast<int32_t>(std::strtoul(r.out.c_str(), nullptr, 16));
                int32_t databaseId = -1;
                for (const auto& e : *after) {
                    if (e.ref == ref) databaseId = e.databaseId;
                }
                EXPECT_EQ(databaseId, 90);
                EXPECT_EQ(systemtest::runTool(base_, "scenario-close " + hex(ref), "entry-id").code, 0);
            }
        }
    }
}

// A patient opened and never started is neither paused nor resumed: the tool says it is not
// started and exits 1, the service's WARNING names the patient, and the patient stays opened
// so that its start starts it (its time then moves).
TEST_F(InstructorEntry, APauseOrResumeOfAPatientNotStartedIsRefusedAndItsStartStartsIt) {
    const systemtest::ToolRun opened = systemtest::runTool(base_, "open " + std::to_string(kRestingAdultProfile), "entry-pause");
    ASSERT_EQ(opened.code, 0) << opened.err;
    const int32_t id = static_cast<int32_t>(std::strtoul(opened.out.c_str(), nullptr, 16));
    const std::string P = hex(id);
    auto listedState = [id] {
        const auto list = client_->listPatients(kAnswer);
        if (list)
            for (const auto& e : *list)
                if (e.id == id) return e.words[1];
        return -1;
    };
    const int32_t openedState = listedState();
    ASSERT_TRUE(openedState == 1 || openedState == 3) << "the patient is not listed as opened: " << openedState;
    for (const std::string verb : {"pause", "resume", "pause"}) {
        SCOPED_TRACE(verb);
        const systemtest::ToolRun r = systemtest::runTool(base_, verb + " " + P, "entry-pause");
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("refused: patient " + P + " was not " + (verb == "pause" ? "paused" : "resumed") +
                             ": it is not started (opened, not running)"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(listedState(), openedState) << "the patient is no longer listed as opened";
    }
    for (const char* verb : {"Refused pause", "Refused resume"})
        EXPECT_TRUE(pellamar_->waitForLine(std::string(verb) + ": the patient is not started (it is opened, not running): "
                                           "start it first; patient " + P, kAnswer))
            << pellamar_->output();
    const systemtest::ToolRun started = systemtest::runTool(base_, "start " + P, "entry-pause");
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_NE(started.out.find(P + " started"), std::string::npos) << started.out;
    EXPECT_EQ(listedState(), 5);
    // Its time moves: it runs.
    instructor::InstructorClient reader;
    std::string error;
    ASSERT_TRUE(reader.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
    auto timeOf = [&reader, id]() -> float {
        auto got = reader.subscribe(id, {"PATIENT_TIME"}, 120000, kAnswer);
        return got && !got->empty() ? (*got)[0].value : NAN;
    };
    const float first = timeOf();
    bool moved = false;
    for (auto deadline = steady_clock::now() + kEffect; !moved && steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(milliseconds(500));
        moved = timeOf() > first;
    }
    EXPECT_TRUE(moved) << "the patient said started does not run (its time stays at " << first << ")";
    const systemtest::ToolRun paused = systemtest::runTool(base_, "pause " + P, "entry-pause");
    EXPECT_EQ(paused.code, 0) << paused.err;
    EXPECT_NE(paused.out.find(P + " paused"), std::string::npos) << paused.out;
    EXPECT_TRUE(client_->stop(id, kAnswer).has_value());
}

}  // namespace

}  // namespace instructor_entry_system_test
