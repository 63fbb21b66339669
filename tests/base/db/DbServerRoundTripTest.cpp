// Every operation family against the private server and its fixtures (db/fixtures.sql).
#include "DbDrug.h"
#include "DbLog.h"
#include "DbPatient.h"
#include "DbScenario.h"
#include "DbTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace {

// Runs the db_ calls against a live MySQL-style server and checks what comes back, either through
// the calls' own records or by reading the tables directly with queryOne. Loads fill caller-owned
// records and ORVAArray lists, which the tests initialise before a call and free afterwards; saves
// and log writes are checked by selecting the stored rows. The current simulator type and the
// database override are state shared between calls, so tests that depend on them set or reset them
// first. Tests that write rows mostly tag them with uniqueId, so rows left by other runs do not
// match their queries.
TEST_F(DbServerTest, SimulatorTypesAndProbes) {
    EXPECT_EQ(db_findAvailableSimulatorType(), 17);  // row 1 is probed first
    EXPECT_TRUE(db_testDatabase(9));
    EXPECT_FALSE(db_testDatabase(7));  // Quorvane_TQP does not exist here
    EXPECT_TRUE(db_testDatabase(1));   // no database selected, the connection itself works

    std::vector<SimulatorTypeRecord> all;
    ASSERT_TRUE(db_getSimulatorTypes(&all, true));
    ASSERT_EQ(all.size(), 5u);
    SimulatorTypeRecord record{};
    ASSERT_TRUE(db_getDefaultSimulatorType(&record));
    EXPECT_EQ(record.id, 1);
    EXPECT_TRUE(record.active);
    EXPECT_EQ(record.idMask, 0xFF);
    // The same record is filled a second time, so the checks below also show that the values of
    // type 1 are overwritten, for example active going from true to false.
    ASSERT_TRUE(db_getSimulatorTypeRecord(3, &record));
    EXPECT_STREQ(record.name, "Ped's Trainer");
    EXPECT_STREQ(record.code, "PED");
    EXPECT_FALSE(record.active);
    EXPECT_FALSE(db_getSimulatorTypeRecord(4, &record));
    EXPECT_TRUE(db_initLogActivity(0));
    EXPECT_TRUE(db_initLogActivity(3));
}

// Loads fixture patient 1 and checks its parts in turn: profile fields, variables, reflex values
// and drug states. The fixture gives nearly every value a distinct number, so a value read from
// the wrong column shows up as a mismatch.
TEST_F(DbServerTest, LoadPatientProfile) {
    PatientProfileRecord profile{};
    ReflexParameters reflex{};
    ORVAArray drugs{};
    // Both init calls come before the load, because the load adds to the lists inside these
    // structures and the free calls at the end release them.
    ASSERT_EQ(db_initPatientProfile(&profile), 0);
    ASSERT_EQ(db_initPatientDrugStateList(&drugs), 0);
    // The capture is created just before the load so that the messages checked below come from
    // that call.
    LogCapture capture;
    ASSERT_EQ(db_loadPatient(1, &profile, &reflex, &drugs), 0);
    EXPECT_TRUE(capture.contains("Loading patient profile from database Quorvane"));
    EXPECT_TRUE(capture.contains("Standard Man (test numbers, not a resting patient) (id = 1): Loaded 4 profile variables"));
    EXPECT_STREQ(profile.name, "Standard Man (test numbers, not a resting patient)");
    EXPECT_EQ(profile.drugListId, -1);
    EXPECT_EQ(profile.patientType, 0);
    ASSERT_EQ(profile.variables.count, 4);
    auto* v = orvaArrayAt<ProfileVariable>(&profile.variables, 1);
    EXPECT_STREQ(v->name, "FRBL");
    EXPECT_FLOAT_EQ(v->value, 0.5f);
    EXPECT_EQ(v->changeFlag, 2);
    EXPECT_EQ(orvaArrayAt<ProfileVariable>(&profile.variables, 0)->changeFlag, 0);

    // Reflex placement: elements 3 and 4 from columns 9 and 8; kinds 5..7 by column.
    EXPECT_FLOAT_EQ(reflex.kind2[0], 2.05f);
    // The fixture numbers encode their origin: the whole part is the reflex kind and the decimals
    // are the column. Here 2.09 is kind 2, column 9, landing in element 3, and 2.08 is column 8,
    // landing in element 4.
    EXPECT_FLOAT_EQ(reflex.kind2[3], 2.09f);
    EXPECT_FLOAT_EQ(reflex.kind2[4], 2.08f);
    EXPECT_FLOAT_EQ(reflex.kind3[7], 3.12f);
    EXPECT_FLOAT_EQ(reflex.kind4[5], 4.10f);
    // For kinds 5 to 7 the first index is the row of the group and the second is the kind minus 5.
    // So 6.05 is kind 6 in column 5 at [0][1], and 7.09 is kind 7 in column 9 at [3][2].
    EXPECT_FLOAT_EQ(reflex.group[0][1], 6.05f);
    EXPECT_FLOAT_EQ(reflex.group[3][2], 7.09f);
    EXPECT_FLOAT_EQ(reflex.group[8][0], 5.03f);
    EXPECT_FLOAT_EQ(reflex.group[9][0], 5.02f);
    EXPECT_FLOAT_EQ(reflex.group[10][2], 7.04f);

    ASSERT_EQ(drugs.count, 2);
    auto* adrenaline = orvaArrayAt<PKDrugState>(&drugs, 0);
    EXPECT_STREQ(adrenaline->name, "Adrenaline");
    EXPECT_STREQ(adrenaline->drug.name3, "Adrenaline");
    EXPECT_EQ(adrenaline->reserved, 7);
    EXPECT_FLOAT_EQ(adrenaline->compartment3, 0.13f);
    EXPECT_FLOAT_EQ(adrenaline->effect, 0.14f);
    EXPECT_FLOAT_EQ(adrenaline->drug.ke0, 0.9f);
    EXPECT_EQ(adrenaline->drug.unitScale, 1000);
    EXPECT_FLOAT_EQ(adrenaline->drug.effect[4], 0.15f);
    EXPECT_FLOAT_EQ(adrenaline->drug.effect[3], -0.1f);
    EXPECT_FLOAT_EQ(adrenaline->drug.timeToPeak, 1.5f);
    // The second drug has scale 1 where Adrenaline has 1000, so both scale values are covered by
    // one load.
    EXPECT_EQ(orvaArrayAt<PKDrugState>(&drugs, 1)->drug.unitScale, 1);
    EXPECT_FLOAT_EQ(orvaArrayAt<PKDrugState>(&drugs, 1)->rate, 0.0f);
    db_freePatientProfile(&profile);
    db_freePatientDrugStateList(&drugs);
}

// Table-driven loads of the remaining fixture patients. The profile fields are checked after
// failures too: patient 4 returns -1 but its type 7 has already been written, so a caller must go
// by the result and not by whether the record looks filled.
TEST_F(DbServerTest, LoadPatientTypesAndFailures) {
    struct Case { int id; int result; int drugList; int type; };
    // 2: quote in name, list 10, type 4 -> 3. 4: five reflex rows (fails after applying them),
    // list -3 -> none, type 7 stays. 5: a reflex kind twice (seven rows, fails). 99: absent.
    const Case cases[] = {{2, 0, 10, 3}, {3, 0, 5, 1}, {4, -1, -1, 7}, {5, -1, -1, 2}, {99, -1, -1, 0}};
    for (const Case& c : cases) {
        // Fresh structures for each case, so that a list id or type left by the previous patient
        // cannot satisfy the next check.
        PatientProfileRecord profile{};
        ReflexParameters reflex{};
        ORVAArray drugs{};
        db_initPatientProfile(&profile);
        db_initPatientDrugStateList(&drugs);
        LogCapture capture;
        EXPECT_EQ(db_loadPatient(c.id, &profile, &reflex, &drugs), c.result) << c.id;
        EXPECT_EQ(profile.drugListId, c.drugList) << c.id;
        EXPECT_EQ(profile.patientType, c.type) << c.id;
        if (c.id == 2) {
            EXPECT_STREQ(profile.name, "O'Brien, Mother");
        }
        if (c.id == 99) {
            EXPECT_TRUE(capture.contains("Patient id not found: 99"));
        }
        db_freePatientProfile(&profile);
        db_freePatientDrugStateList(&drugs);
    }
}

// Saves a profile with a quoted variable name and drug name, then loads it back.
TEST_F(DbServerTest, SaveAndSaveAsNewKeepQuotedNames) {
    PatientProfileRecord profile{};
    ORVAArray drugs{};
    db_initPatientProfile(&profile);
    db_initPatientDrugStateList(&drugs);
    // A save-as reads this id as the profile to copy from and, on success, overwrites it with the
    // id of the new profile.
    profile.id = 1;  // the reference
    profile.patientId = 77;
    std::strcpy(profile.name, "Mrs. O'Hara \\ copy");
    // The flags 2 and 1 are chosen on purpose: after the round trip the 2 comes back as 2 while
    // the 1 comes back as 0, as the checks on the loaded variables show.
    ProfileVariable vars[] = {{"HR'BASE", 80.5f, 2}, {"FRBL", 0.75f, 1}};
    // Position -1 appends, so the variables keep the order of vars. The index 1 used further down
    // relies on that to reach FRBL.
    for (auto& v : vars) profile.variables.insert(&profile.variables, -1, &v);
    PKDrugState state{};
    std::strcpy(state.name, "Dr. O'Neil's mix");
    std::strcpy(state.drug.name, state.name);
    state.compartment1 = 0.5f;
    state.drug.unitScale = 1;
    state.drug.effect[3] = 0.25f;
    drugs.insert(&drugs, -1, &state);

    int newId = db_savePatientAsNew(&profile, &drugs);
    // New ids must lie above 1 to 5, the fixture patients the load tests read, so a save-as can
    // never have landed on one of them.
    ASSERT_GT(newId, 5);
    EXPECT_EQ(profile.id, newId);
    EXPECT_EQ(queryOne("SELECT name FROM patient WHERE id = " + std::to_string(newId)), "Mrs. O'Hara \\ copy");
    EXPECT_EQ(queryOne("SELECT saved_as FROM patient_drug_state WHERE patient_id = " + std::to_string(newId)), "1");

    // Plain save into the new profile: the set is replaced by what is saved now.
    vars[1].value = 0.8f;
    // The list element is replaced explicitly; changing the local vars[1] does not reach it,
    // because the array holds its own copy.
    profile.variables.set(&profile.variables, 1, &vars[1]);
    // The result matches the number of drug states saved, not of variables: two variables and one
    // drug state give 1 here.
    EXPECT_EQ(db_savePatientParameters(&profile, &drugs), 1);

    PatientProfileRecord loaded{};
    ReflexParameters reflex{};
    ORVAArray loadedDrugs{};
    db_initPatientProfile(&loaded);
    db_initPatientDrugStateList(&loadedDrugs);
    ASSERT_EQ(db_loadPatient(newId, &loaded, &reflex, &loadedDrugs), 0);  // reflex rows were copied
    EXPECT_STREQ(loaded.name, "Mrs. O'Hara \\ copy");
    // Still two variables after two saves, which shows that the second save replaced the stored
    // set and did not add to it.
    ASSERT_EQ(loaded.variables.count, 2);
    EXPECT_STREQ(orvaArrayAt<ProfileVariable>(&loaded.variables, 0)->name, "HR'BASE");
    EXPECT_EQ(orvaArrayAt<ProfileVariable>(&loaded.variables, 0)->changeFlag, 2);
    EXPECT_EQ(orvaArrayAt<ProfileVariable>(&loaded.variables, 1)->changeFlag, 0);
    EXPECT_FLOAT_EQ(orvaArrayAt<ProfileVariable>(&loaded.variables, 1)->value, 0.8f);
    ASSERT_EQ(loadedDrugs.count, 1);
    auto* drug = orvaArrayAt<PKDrugState>(&loadedDrugs, 0);
    EXPECT_STREQ(drug->name, "Dr. O'Neil's mix");
    EXPECT_EQ(drug->drug.unitScale, 1);
    EXPECT_FLOAT_EQ(drug->drug.effect[3], 0.25f);
    EXPECT_FLOAT_EQ(drug->compartment1, 0.5f);

    // A reference that does not exist gives no row.
    profile.id = 424242;
    // The copy starts from the row named by profile.id, so with an id that matches no patient
    // there is nothing to copy and no new profile is made.
    EXPECT_EQ(db_savePatientAsNew(&profile, &drugs), -1);
    for (auto* p : {&profile, &loaded}) db_freePatientProfile(p);
    for (auto* d : {&drugs, &loadedDrugs}) db_freePatientDrugStateList(d);
}

// A save and a save-as write many rows (the new profile and the reflex rows it copies, the
// variables, the drug states): a step refused part-way leaves nothing of that save. A save-as
// makes no profile, rows of none; a save keeps the profile's earlier variables and drug states
// (its first step clears the stored variables). The step refused is a value the statement cannot
// take (not finite), at a variable or at the last drug state.
TEST_F(DbServerTest, SaveAndSaveAsNewStoreEverythingOrNothing) {
    // A name unique to this run lets the queries below look for a profile by name without finding
    // one left by an earlier run.
    const std::string stem = "All or nothing " + std::to_string(uniqueId()) + " ";
    // Owns one profile and one drug list for a save. The destructor frees both, also when an
    // ASSERT leaves the test early. Objects are built in place and not copied, since two copies
    // would free the same arrays.
    struct Lists {
        PatientProfileRecord profile{};
        ORVAArray drugs{};
        Lists(const std::string& name, std::initializer_list<ProfileVariable> variables,
              std::initializer_list<std::pair<const char*, float>> drugStates) {
            db_initPatientProfile(&profile);
            db_initPatientDrugStateList(&drugs);
            profile.id = 1;  // the reference of a save-as
            profile.patientId = 77;
            std::snprintf(profile.name, sizeof profile.name, "%s", name.c_str());
            // The address of the loop variable is enough, because insert copies the element; the
            // expected text of held, with two different variables, would not come out otherwise.
            for (ProfileVariable v : variables) profile.variables.insert(&profile.variables, -1, &v);
            for (const auto& [drug, level] : drugStates) {
                PKDrugState state{};
                std::snprintf(state.name, sizeof state.name, "%s", drug);
                std::snprintf(state.drug.name, sizeof state.drug.name, "%s", drug);
                state.compartment1 = level;
                state.drug.unitScale = 1;
                drugs.insert(&drugs, -1, &state);
            }
        }
        ~Lists() {
            db_freePatientProfile(&profile);
            db_freePatientDrugStateList(&drugs);
        }
    };
    // Infinity and NaN are ordinary values for the C++ structures but have no SQL number form,
    // which makes them a way to have the server or the statement refuse one chosen step.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto rowsOf = [](const std::string& table, const std::string& where) {
        return queryOne("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    };
    // Everything of one profile, as text: its variables and its drug states in order.
    auto held = [](int id) {
        // Ordering by name makes the text independent of the order of insertion, so two snapshots
        // can be compared as strings. A profile without rows gives "<NULL>" in both halves, since
        // GROUP_CONCAT over no rows is NULL.
        const std::string of = std::to_string(id);
        return queryOne("SELECT GROUP_CONCAT(CONCAT(name, '=', value) ORDER BY name) FROM patient_parameter "
                        "WHERE patient_id = " + of) + " | " +
               queryOne("SELECT GROUP_CONCAT(CONCAT(name, '=', c1) ORDER BY name) FROM patient_drug_state "
                        "WHERE patient_id = " + of);
    };

    // The profile a save goes into, saved as from profile 1.
    Lists first(stem + "kept", {{"HR_FACTOR", 1.25f, 0}, {"BODY_TEMP", 37.5f, 2}}, {{"Adrenaline", 0.5f}});
    const int kept = db_savePatientAsNew(&first.profile, &first.drugs);
    ASSERT_GT(kept, 0);
    // The snapshot that every refused step is later compared with. It is taken once, before the
    // loop, so damage done by one case would also show in the cases after it.
    const std::string before = held(kept);
    ASSERT_EQ(before, "BODY_TEMP=37.5,HR_FACTOR=1.25 | Adrenaline=0.5");
    const std::string reflexRows = rowsOf("patient_reflex", "patient_id = 1");  // copied from the reference
    // Without this check the comparison of row counts would also pass if the reference had no
    // reflex rows and nothing had been copied.
    ASSERT_NE(reflexRows, "0");
    ASSERT_EQ(rowsOf("patient_reflex", "patient_id = " + std::to_string(kept)), reflexRows);

    // The bad value is the second of three variables or the last of two drug states, so acceptable
    // entries precede it in its list. A refusal at the very first entry would not show whether
    // earlier rows are taken back.
    const struct {
        const char* label;
        bool saveAs;
        float variable;  // the second variable's value
        float drug;      // the second drug state's level
    } cases[] = {
        {"save-as, a variable refused", true, inf, 0.25f},
        {"save-as, the last drug state refused", true, 40.0f, nan},
        {"save, a variable refused", false, inf, 0.25f},
        {"save, the last drug state refused", false, 40.0f, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = stem + c.label;
        Lists lists(name, {{"HR_FACTOR", 1.5f, 0}, {"SPEECHVOICE_VOL", c.variable, 2}, {"PEEP", 5.0f, 0}},
                    {{"Adrenaline", 0.75f}, {"Atropine", c.drug}});
        // The highest id before the call. Any row above it afterwards must come from a save-as
        // that left something behind, even if it was stored under another name.
        const std::string newest = queryOne("SELECT COALESCE(MAX(id), 0) FROM patient");
        if (c.saveAs) {
            EXPECT_EQ(db_savePatientAsNew(&lists.profile, &lists.drugs), -1);
            // On failure the caller's id still names the reference, so the same structure can be
            // used for another attempt.
            EXPECT_EQ(lists.profile.id, 1) << "the id of a profile that was not made";
        } else {
            // A plain save writes into the profile that the id names, so the id moves from the
            // reference 1 to the profile made above.
            lists.profile.id = kept;
            EXPECT_EQ(db_savePatientParameters(&lists.profile, &lists.drugs), -1);
        }
        // No new profile, nor rows of one; the saved-into profile holds what it held.
        EXPECT_EQ(rowsOf("patient", "name = '" + name + "'"), "0");
        EXPECT_EQ(rowsOf("patient", "id > " + newest), "0");
        for (const char* table : {"patient_parameter", "patient_reflex", "patient_drug_state"})
            EXPECT_EQ(rowsOf(table, std::string("patient_id > ") + newest), "0") << table;
        // Checked in the save-as cases as well, so a save-as that touched a profile other than its
        // own would be caught too.
        EXPECT_EQ(held(kept), before);
        EXPECT_EQ(rowsOf("patient_reflex", "patient_id = " + std::to_string(kept)), reflexRows);
    }

    // Nothing refused: the save replaces the stored set whole, the save-as makes its profile.
    Lists good(stem + "good", {{"HR_FACTOR", 1.5f, 0}, {"PEEP", 5.0f, 0}}, {{"Adrenaline", 0.75f}, {"Atropine", 0.25f}});
    // The same Lists object goes through all the remaining steps, and its id decides each time
    // which profile is written or copied.
    good.profile.id = kept;
    // Two drug states give the result 2. PEEP and Atropine are new here and BODY_TEMP is gone, so
    // the expected text below tells a replaced set from a merged one.
    EXPECT_EQ(db_savePatientParameters(&good.profile, &good.drugs), 2);
    EXPECT_EQ(held(kept), "HR_FACTOR=1.5,PEEP=5 | Adrenaline=0.75,Atropine=0.25");
    // The id is set back to the reference, because it still names the profile that was just saved
    // into.
    good.profile.id = 1;
    const int made = db_savePatientAsNew(&good.profile, &good.drugs);
    ASSERT_GT(made, kept);
    EXPECT_EQ(held(made), "HR_FACTOR=1.5,PEEP=5 | Adrenaline=0.75,Atropine=0.25");

    // A save into a profile deleted meanwhile fails and writes no row that belongs to no profile.
    const int gone = db_savePatientAsNew(&good.profile, &good.drugs);
    ASSERT_GT(gone, made);
    // The dependent rows are removed before the patient row, so that the profile disappears
    // completely and held can tell whether the failed save wrote anything.
    for (const char* table : {"patient_parameter", "patient_reflex", "patient_drug_state"})
        queryOne(std::string("DELETE FROM ") + table + " WHERE patient_id = " + std::to_string(gone));
    queryOne("DELETE FROM patient WHERE id = " + std::to_string(gone));
    good.profile.id = gone;
    EXPECT_EQ(db_savePatientParameters(&good.profile, &good.drugs), -1);
    EXPECT_EQ(held(gone), "<NULL> | <NULL>") << "rows written for a deleted profile";
    // Only these two profiles are left to remove; the rows of the third were deleted above.
    for (int id : {kept, made}) {
        const std::string of = std::to_string(id);
        queryOne("DELETE FROM patient_parameter WHERE patient_id = " + of);
        queryOne("DELETE FROM patient_reflex WHERE patient_id = " + of);
        queryOne("DELETE FROM patient_drug_state WHERE patient_id = " + of);
        queryOne("DELETE FROM patient WHERE id = " + of);
    }
}

// Covers the smaller families: activity recording, CTG requests, training case start, childbirth
// settings and baselines. The patient id is unique to the run, so the counts below see only rows
// written here.
TEST_F(DbServerTest, ActivityCtgChildBirthAndTrainingCase) {
    int patient = uniqueId();
    // Starting opens a row whose stopped column is NULL and stopping fills that column. The counts
    // of open rows therefore go from 1 to 0 while the row itself may remain.
    EXPECT_EQ(db_setLogActivityRecording(patient, 1, true), 0);
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM log_activity WHERE stopped IS NULL AND patient_id = " +
                       std::to_string(patient)), "1");
    EXPECT_EQ(db_setLogActivityRecording(patient, 1, false), 0);
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM log_activity WHERE stopped IS NULL AND patient_id = " +
                       std::to_string(patient)), "0");
    EXPECT_EQ(db_saveCtgTracingsToPatient(patient, 2, 3), 0);
    // The third argument of the save, 3, is the one that ends up in the request column.
    EXPECT_EQ(queryOne("SELECT request FROM log_ctg_saved WHERE patient_id = " + std::to_string(patient)), "3");
    EXPECT_TRUE(db_startTrainingCase(patient, 1, 5));

    ORVAArray settings{};
    initORVAArrayOf<ChildBirthSetting>(&settings, 4, 4);
    EXPECT_EQ(db_loadChildBirthSettings(1, &settings), 0);
    ASSERT_EQ(settings.count, 2);
    EXPECT_STREQ(orvaArrayAt<ChildBirthSetting>(&settings, 1)->name, "FETAL_POSITION");
    EXPECT_FLOAT_EQ(orvaArrayAt<ChildBirthSetting>(&settings, 0)->value, 1.5f);
    freeORVAArray(&settings);

    // Every maternal-fetal profile of the development data carries a delivery, so a patient
    // opened from it can be delivered on a GNX mannequin.
    for (int32_t profile : {2, 7}) {
        ORVAArray delivery{};
        initORVAArrayOf<ChildBirthSetting>(&delivery, 8, 8);
        EXPECT_EQ(db_loadChildBirthSettings(profile, &delivery), 0) << profile;
        // Collected into a set because the names are looked up one by one: the order of the rows
        // does not matter, and a set count of 1 means the name is there.
        std::set<std::string> names;
        for (int32_t i = 0; i < delivery.count; ++i) names.insert(orvaArrayAt<ChildBirthSetting>(&delivery, i)->name);
        for (const char* wanted : {"DELIVERY_TYPE", "FETAL_PRESENTATION", "LB_ROTATION_TYPE", "LB_INITIAL_STATION"})
            EXPECT_EQ(names.count(wanted), 1u) << "profile " << profile << " has no " << wanted;
        freeORVAArray(&delivery);
    }

    std::vector<BaselineEntry> baseline;
    EXPECT_EQ(db_getBaseline(1, &baseline), 0);
    // Size is asserted before the entries are indexed, as reading baseline[1] from a shorter
    // vector would be undefined behaviour.
    ASSERT_EQ(baseline.size(), 2u);
    EXPECT_STREQ(baseline[1].refname, "SBP");
    EXPECT_FLOAT_EQ(baseline[1].value, 80.5f);
    EXPECT_EQ(baseline[1].onset, 60);
    EXPECT_EQ(baseline[1].override, 1);
    EXPECT_EQ(baseline[0].operation, 1);
}

// Training case look-ups can change the current simulator type as a side effect: it starts at 9
// and is 3 after the first look-up. The reset removes whatever type an earlier test left behind.
TEST_F(DbServerTest, TrainingCaseLookUpsChooseTheDatabase) {
    dbdetail::resetSimulatorState();
    db_setSimulatorType(nullptr, 9);  // family flag set: look-ups switch to 3
    EXPECT_EQ(db_getSceList(1), 1);
    EXPECT_EQ(db_getCurrentSimulatorType(), 3);
    EXPECT_EQ(db_getSceList(2), -1);  // patient column NULL
    EXPECT_EQ(db_getSceList(-1), -1);
    std::vector<TrainingCaseScenario> scenarios;
    ASSERT_TRUE(db_getTrainingCaseScenarios(1, &scenarios));
    ASSERT_EQ(scenarios.size(), 2u);  // NULL and -1 rows skipped
    EXPECT_EQ(scenarios[0].reserved, -1);
    EXPECT_EQ(scenarios[1].scenarioId, 2);
    EXPECT_STREQ(scenarios[1].name, "O'Hara's small one");
    int key = 0;
    EXPECT_EQ(db_getCustomDrugKey(3, 1, &key), 0);
    EXPECT_EQ(key, 12);
    EXPECT_EQ(db_getCustomDrugKey(3, 2, &key), 0);  // NULL key: not converted
    // The key held 12 from the call before, so this shows that a NULL key is written as -1 while
    // the call still reports success with 0.
    EXPECT_EQ(key, -1);
}

// Returns a std::string so that EXPECT_EQ compares the text and not a pointer, and so that the
// name stays valid after the array is cleared.
std::string drugNameAt(ORVAArray* a, int i) { return orvaArrayAt<DrugRecord>(a, i)->name; }

// Checks that a drug load picks the database by patient type, then that a drug list narrows the
// result. Each database's last drug carries the name of the database, which is how the test sees
// where the rows came from.
TEST_F(DbServerTest, DrugLoadsSwitchTheFamilyDatabase) {
    ORVAArray drugs{};
    initORVAArrayOf<DrugRecord>(&drugs, 8, 8);
    ASSERT_EQ(db_loadDrugs(0, -1, &drugs), 0);  // flag clear: stays on 17
    // List id -1 means no list, which gives all five drugs here; list 5 further down gives two.
    ASSERT_EQ(drugs.count, 5);
    EXPECT_EQ(drugNameAt(&drugs, 4), "Quorvane");
    EXPECT_EQ(drugNameAt(&drugs, 2), "Dr. O'Neil's mix");
    auto* propofol = orvaArrayAt<DrugRecord>(&drugs, 1);
    EXPECT_EQ(propofol->unitScale, 1);
    EXPECT_FLOAT_EQ(propofol->effect[4], -0.25f);
    EXPECT_FLOAT_EQ(propofol->effect[3], 0.1f);
    EXPECT_FLOAT_EQ(propofol->potencyResp, 0.9f);
    EXPECT_FLOAT_EQ(propofol->effectScale, 0.0f);
    EXPECT_EQ(orvaArrayAt<DrugRecord>(&drugs, 2)->unitScale, 1000);  // unit 0

    dbdetail::resetSimulatorState();
    db_setSimulatorType(nullptr, 3);
    // The state is not reset between cases, so their order matters: the type goes from 3 to 9,
    // stays at 9, returns to 3 and stays there. That covers switching in both directions as well
    // as not switching.
    const struct { int patientType; int current; const char* db; } cases[] = {
        {1, 9, "Quorvane_Pedia"}, {2, 9, "Quorvane_Pedia"}, {0, 3, "Quorvane_Adult"}, {3, 3, "Quorvane_Adult"}};
    for (const auto& c : cases) {
        // Without clearing, a record of the previous load could still be the last one and hide a
        // load that added nothing.
        drugs.clear(&drugs);
        ASSERT_EQ(db_loadDrugs(c.patientType, -1, &drugs), 0);
        EXPECT_EQ(db_getCurrentSimulatorType(), c.current) << c.patientType;
        EXPECT_EQ(drugNameAt(&drugs, drugs.count - 1), c.db) << c.patientType;
    }
    drugs.clear(&drugs);
    ASSERT_EQ(db_loadDrugs(0, 5, &drugs), 0);
    ASSERT_EQ(drugs.count, 2);
    EXPECT_EQ(drugNameAt(&drugs, 1), "Dr. O'Neil's mix");
    freeORVAArray(&drugs);

    ORVAArray entries{};
    initORVAArrayOf<DrugRecognitionEntry>(&entries, 4, 4);
    ASSERT_EQ(db_loadDrugRecognition(0, -1, &entries), 0);
    ASSERT_EQ(entries.count, 3);
    auto* e = orvaArrayAt<DrugRecognitionEntry>(&entries, 1);
    EXPECT_EQ(e->key, 102);
    EXPECT_STREQ(e->code, "PRP-200");
    EXPECT_FLOAT_EQ(e->value, 200.0f);
    // Here the scale is a float, unlike the integer unitScale of DrugRecord, but it takes the same
    // two values, 1 and 1000.
    EXPECT_FLOAT_EQ(e->unitScale, 1.0f);
    EXPECT_STREQ(orvaArrayAt<DrugRecognitionEntry>(&entries, 2)->code, "ONM'5");
    EXPECT_FLOAT_EQ(orvaArrayAt<DrugRecognitionEntry>(&entries, 2)->unitScale, 1000.0f);
    entries.clear(&entries);
    ASSERT_EQ(db_loadDrugRecognition(0, 5, &entries), 0);
    ASSERT_EQ(entries.count, 1);
    EXPECT_STREQ(orvaArrayAt<DrugRecognitionEntry>(&entries, 0)->name, "Oxytocin");
    freeORVAArray(&entries);
}

// A request whose message source carries `sourceId`; texts and arrays stay owned by the test.
struct LogRequest {
    int32_t source[2];
    LogRecord record{};
    LogWriteRequest request{};
    // Ties the parts together by pointer: the record points at this object's source array and the
    // request at its record. The object must therefore stay where it was built, since a copy would
    // still point into the original.
    LogRequest(uint32_t code, int sourceId) : source{0, sourceId} {
        record.source = source;
        record.time = {2024, 12, 31, 23, 59, 58};
        record.valueA = 1.0f;
        record.valueB = 2.0f;
        // Two different numbers, because the log code decides which of them is stored as ref: the
        // code 0x10000009 stores refB, so 6, while 0x01000003 stores refA, so 5.
        record.refA = 5;
        record.refB = 6;
        record.code = static_cast<int32_t>(code);
        request.record = &record;
    }
};

// Writes one request of each statement shape and reads the rows back by source id. The order
// matters for the first queries, which do not filter by code and so rely on there being a single
// row for this source.
TEST_F(DbServerTest, LogStatementShapesAreStored) {
    const int source = uniqueId();
    const std::string where = " FROM log_message WHERE source_id = '" + std::to_string(source) + "'";
    // Quotes, a semicolon and a comment mark would end or change the statement if the text were
    // not escaped; it has to come back unchanged as plain data.
    char text[] = "O'Brien said \"hi\"; DROP TABLE log_message; --";
    LogRequest message(0x0200000A, source);
    message.request.w(1) = LogWord::ofInt(4);
    message.request.w(2) = LogWord::ofInt(static_cast<int32_t>(std::strlen(text)));
    message.request.w(3) = LogWord::ofText(text);
    ASSERT_EQ(db_writeLogRecord(&message.request), 0);
    EXPECT_EQ(queryOne("SELECT c5" + where), text);
    EXPECT_EQ(queryOne("SELECT log_time" + where), "2024-12-31 23:59:58");

    LogRequest fifth(0x10000009, source);  // unquoted fifth column
    fifth.request.w(1) = LogWord::ofInt(1);
    fifth.request.w(2) = LogWord::ofInt(-2);
    ASSERT_EQ(db_writeLogRecord(&fifth.request), 0);
    // Codes are stored as decimal text: 0x10000009 is 268435465, and 0x02000014 used below is
    // 33554452.
    EXPECT_EQ(queryOne("SELECT c5" + where + " AND code = '268435465'"), "-2");
    EXPECT_EQ(queryOne("SELECT ref" + where + " AND code = '268435465'"), "6");

    ORVAArray named{};
    initORVAArrayOf<LogNamedValue>(&named, 2, 2);
    LogNamedValue v{380.0f, "ppN2Olung"};
    named.insert(&named, -1, &v);
    LogRequest perElement(0x02000014, source);
    perElement.request.w(1) = LogWord::ofArray(&named);
    ASSERT_EQ(db_writeLogRecord(&perElement.request), 0);
    // A value under this name is divided by 7.6 before it is stored: 380 / 7.6 = 50.
    EXPECT_EQ(queryOne("SELECT c4" + where + " AND code = '33554452'"), "50.000000");
    freeORVAArray(&named);

    LogRequest nothing(0x0200000E, source);
    EXPECT_EQ(db_writeLogRecord(&nothing.request), 0);
    // The count stays at 3, one row each for the text, the fifth-column value and the single named
    // value. A request without words succeeds and writes nothing.
    EXPECT_EQ(queryOne("SELECT COUNT(*)" + where), "3");

    ORVAArray ctg{};
    initORVAArrayOf<LogCtgVitalSigns>(&ctg, 2, 2);
    // The first number becomes clk, which is why the run's source id goes there and finds the row
    // again. The others do not follow the column order of the query: 120 is read back as dia_p, 80
    // as sys_p, 98 as pulse and 70 as spo2.
    LogCtgVitalSigns vs{{source, 120, 80, 95, 98, 70, 1}};
    ctg.insert(&ctg, -1, &vs);
    LogRequest vital(0x01000003, source);
    vital.request.w(1) = LogWord::ofArray(&ctg);
    ASSERT_EQ(db_writeLogRecord(&vital.request), 0);
    EXPECT_EQ(queryOne("SELECT CONCAT_WS(',', ref, sys_p, dia_p, mean_p, spo2, pulse, probe) FROM log_ctg_vital "
                       "WHERE clk = " + std::to_string(source)), "5,80,120,95,70,98,1");
    freeORVAArray(&ctg);

    LogRequest cpr(0x1000001D, source);
    for (int n = 1; n <= 34; ++n) cpr.request.w(n) = LogWord::ofFloat(0.5f);
    // The CPR row is looked up by ref, and this code stores refB there, so the unique id takes the
    // place of the default 6.
    cpr.record.refB = source;
    ASSERT_EQ(db_writeLogRecord(&cpr.request), 0);
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM log_cpr WHERE ref = " + std::to_string(source)), "1");
}

int tableCount51() { return 51; }
// Builds a table of 51 identifiers whose entry 3 has a name that triggers scaling. The arrays are
// static because the returned rows point into names and must outlive the call; a further call
// writes the same contents again.
const LogEngineDataIdentifier* table51() {
    static LogEngineDataIdentifier rows[51];
    static char names[51][16];
    for (int i = 0; i < 51; ++i) {
        std::snprintf(names[i], sizeof names[i], i == 3 ? "ppSEVlung" : "ID%d", i);
        rows[i] = {i, names[i]};
    }
    return rows;
}

// Runs with the 51-entry identifier table in place, so the value at index i belongs to identifier
// i. The second half checks how repeated usage entries are combined.
TEST_F(DbServerTest, ParameterWriteAndUsageCounters) {
    ScopedLogTable table(tableCount51, table51);
    ORVAArray values{};
    initORVAArrayOf<float>(&values, 51, 0);
    for (int i = 0; i < 51; ++i) {
        // Each value equals its index, which makes its place in the stored text readable. Index 3
        // is the exception, with 76 to show the scaling.
        float v = i == 3 ? 76.0f : float(i);
        values.insert(&values, -1, &v);
    }
    const int ref = uniqueId();
    LogRequest parameters(0x01000001, 0);
    parameters.record.refA = ref;
    parameters.request.w(2) = LogWord::ofArray(&values);
    ASSERT_EQ(db_writeLogRecord(&parameters.request), 0);
    std::string stored = queryOne("SELECT vals FROM log_parameter WHERE ref = '" + std::to_string(ref) + "'");
    // rfind with position 0 tests for a prefix. The joined text begins at index 2: 2.0000, then 76
    // / 7.6 = 10.0000, then 4.0000. Index 1 is stored apart, in v1 with two decimals.
    EXPECT_EQ(stored.rfind("2.0000,10.0000,4.0000,", 0), 0u) << stored;
    EXPECT_EQ(queryOne("SELECT v1 FROM log_parameter WHERE ref = '" + std::to_string(ref) + "'"), "1.00");
    freeORVAArray(&values);

    // The quote sits at position 3, so the queries below cut the item there and put an escaped
    // quote in its place. The stored key is the category, an underscore and the item.
    const std::string item = "SCE'TIME" + std::to_string(ref);
    // Two writes under one key add up in both columns: 1.5 + 2.0 = 3.5 and 1 + 2 = 3.
    EXPECT_EQ(db_writeUsageLog("ACTIVITY", item.c_str(), 1.5f, 1), 0);
    EXPECT_EQ(db_writeUsageLog("ACTIVITY", item.c_str(), 2.0f, 2), 0);
    // The Max variant keeps the larger number of each column separately, so value 3 from the first
    // write and count 9 from the second end up in one row.
    EXPECT_EQ(db_writeUsageLogMax("MAX", item.c_str(), 3.0f, 4), 0);
    EXPECT_EQ(db_writeUsageLogMax("MAX", item.c_str(), 1.0f, 9), 0);
    EXPECT_EQ(db_writeUsageLog("ACTIVITY", "", 1.0f, 1), 0);
    EXPECT_EQ(queryOne("SELECT CONCAT(value, '/', count) FROM usage_log WHERE usage_key = 'ACTIVITY_" + item.substr(0, 3) +
                       "\\'" + item.substr(4) + "'"), "3.5/3");
    EXPECT_EQ(queryOne("SELECT CONCAT(value, '/', count) FROM usage_log WHERE usage_key = 'MAX_SCE\\'TIME" +
                       std::to_string(ref) + "'"), "3/9");
}

// Any float reaches the development schema: the longest printed forms (about 1e25 and above no
// longer fit 32 characters) are stored whole, NaN and the infinities as NULL (an empty field in the
// joined values, so every value keeps its place).
TEST_F(DbServerTest, LogValuesOfAnyFloatAreStored) {
    ScopedLogTable table(tableCount51, table51);
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float Inf = std::numeric_limits<float>::infinity();
    ORVAArray values{};
    initORVAArrayOf<float>(&values, 51, 0);
    for (int i = 0; i < 51; ++i) {
        // Indexes 2 to 7 make up the start of the joined text: -3.4e38, 1 / 7.6 = 0.1316, empty
        // for NaN, 1e25, empty for minus infinity, and 1.0000. Index 1 goes to v1 instead.
        float v = i == 2 ? -3.4e38f : i == 4 ? NaN : i == 5 ? 1e25f : i == 6 ? -Inf : i == 1 ? 3.0e38f : 1.0f;
        values.insert(&values, -1, &v);
    }
    const int ref = uniqueId();
    LogRequest parameters(0x01000001, 0);
    parameters.record.refA = ref;
    parameters.request.w(2) = LogWord::ofArray(&values);
    ASSERT_EQ(db_writeLogRecord(&parameters.request), 0);
    const std::string where = " FROM log_parameter WHERE ref = '" + std::to_string(ref) + "'";
    char expected[128];
    // The literals are floats widened to double, so the digits printed are those of the nearest
    // float, as in the stored values; a double literal would print others. The first number alone
    // takes 45 characters.
    std::snprintf(expected, sizeof expected, "%1.4f,0.1316,,%1.4f,,1.0000,", double(-3.4e38f), double(1e25f));
    std::string stored = queryOne("SELECT vals" + where);
    EXPECT_EQ(stored.rfind(expected, 0), 0u) << stored;
    std::snprintf(expected, sizeof expected, "%1.2f", double(3.0e38f));
    EXPECT_EQ(queryOne("SELECT v1" + where), expected);
    EXPECT_EQ(queryOne("SELECT v0" + where), "1.00");
    freeORVAArray(&values);

    const int source = uniqueId();
    LogRequest message(0x10000001, source);
    message.request.w(1) = LogWord::ofFloat(-3.4e38f);
    message.request.w(2) = LogWord::ofFloat(NaN);
    message.record.valueA = Inf;
    ASSERT_EQ(db_writeLogRecord(&message.request), 0);
    const std::string row = " FROM log_message WHERE source_id = '" + std::to_string(source) + "'";
    std::snprintf(expected, sizeof expected, "%f", double(-3.4e38f));
    EXPECT_EQ(queryOne("SELECT c4" + row), expected);
    // A column of its own receives a real NULL, unlike the joined values, where a missing number
    // is an empty field between two commas.
    EXPECT_EQ(queryOne("SELECT c5" + row), "<NULL>");
    EXPECT_EQ(queryOne("SELECT value_a" + row), "<NULL>");
    EXPECT_EQ(queryOne("SELECT value_b" + row), "2.000000");

    LogRequest cpr(0x1000001D, source);
    // All 34 words are filled first and w9 is replaced afterwards; in the other order the loop
    // would overwrite the NaN.
    for (int n = 1; n <= 34; ++n) cpr.request.w(n) = LogWord::ofFloat(3.0e38f);
    cpr.request.w(9) = LogWord::ofFloat(NaN);
    cpr.record.refB = source;
    ASSERT_EQ(db_writeLogRecord(&cpr.request), 0);
    // R, valueB, then w1 and w3 as integers (a float out of int range is clamped), then w9.
    std::snprintf(expected, sizeof expected, "2.000000,2147483647,2147483647,,%f,", double(3.0e38f));
    std::string cprStored = queryOne("SELECT vals FROM log_cpr WHERE ref = " + std::to_string(source));
    EXPECT_EQ(cprStored.rfind(expected, 0), 0u) << cprStored;
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// vector, which is why the callers assert that the result is not empty before comparing.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks the scenario list, then the serialised scenario byte for byte against a stored file. The
// caller owns the buffer and releases it with free, and a null header is accepted when only the
// bytes are wanted.
TEST_F(DbServerTest, ScenarioListAndBlob) {
    ORVAArray list{};
    initORVAArrayOf<ScenarioListEntry>(&list, 4, 4);
    EXPECT_EQ(db_getScenarioList(-5, &list), 0);  // sent as 0: every scenario
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(orvaArrayAt<ScenarioListEntry>(&list, 1)->name, "O'Hara's small one");
    EXPECT_STREQ(orvaArrayAt<ScenarioListEntry>(&list, 0)->extra, "every shape");
    freeORVAArray(&list);

    ScenarioHeader header{};
    ScenarioBlob blob{};
    ASSERT_EQ(db_loadScenario(1, &header, &blob), 0);
    EXPECT_EQ(header.id, 1);
    EXPECT_STREQ(header.name, "Full coverage");
    std::vector<uint8_t> golden = readFile(DB_TEST_DATA_DIR "/scenario1.bin");
    ASSERT_FALSE(golden.empty());
    // The lengths must agree before memcmp, which would otherwise read past the end of the shorter
    // buffer.
    ASSERT_EQ(static_cast<size_t>(blob.length), golden.size());
    EXPECT_EQ(std::memcmp(blob.buffer, golden.data(), golden.size()), 0);
    std::free(blob.buffer);

    // More bytes than announced (252): the buffer grows and keeps every byte. The header, then
    // the state's 127-character name and its two GOTO targets (each 12 + 128 bytes), the counts
    // and the transition's condition (56 bytes).
    blob = ScenarioBlob{};
    // The blob was emptied just before, as its buffer pointer still referred to memory that had
    // been freed.
    ASSERT_EQ(db_loadScenario(3, nullptr, &blob), 0);
    std::string bytes(reinterpret_cast<char*>(blob.buffer), static_cast<size_t>(blob.length));
    EXPECT_EQ(blob.length, 8 + 140 + 8 + 56 + 140 + 140);
    const std::string longName = std::string(127, 'x') + " ";
    // Offset 20 is the 8-byte header plus the 12 bytes before the name. The last target's name
    // fills the final 128 bytes, so with a length of 492 it starts at 364.
    EXPECT_EQ(bytes.find(longName), 20u);
    EXPECT_EQ(bytes.rfind(longName), static_cast<size_t>(blob.length) - 128);
    std::free(blob.buffer);

    blob = ScenarioBlob{};
    // The two failures differ in where they arise: without a header the load finds no state rows,
    // and with one it already fails to find the scenario in the list.
    EXPECT_EQ(db_loadScenario(999, nullptr, &blob), -1);  // no state rows
    std::free(blob.buffer);
    blob = ScenarioBlob{};
    EXPECT_EQ(db_loadScenario(999, &header, &blob), -1);  // not listed
    std::free(blob.buffer);
}

// Rows the loader meets only in the test database of db/test_scenarios.sql: kinds it does not
// write leave their lone tag word, an accumulate without a usable value leaves its tag, a
// comparison code keeps its low byte, and texts past every field are kept whole.
TEST_F(DbServerTest, ScenarioRowsOutsideTheForm) {
    dbdetail::setDatabaseOverride("PellamarTest_Scenarios");
    struct Reset {
        // Clears the override on any way out of the test, including a failed ASSERT; otherwise the
        // tests that follow would keep reading this database.
        ~Reset() { dbdetail::setDatabaseOverride(nullptr); }
    } reset;
    ScenarioHeader header{};
    ScenarioBlob blob{};
    ASSERT_EQ(db_loadScenario(1, &header, &blob), 0)
        << "No PellamarTest_Scenarios database: start the server with scripts/db.sh";
    EXPECT_STREQ(header.name, "Loader cases");
    std::vector<uint8_t> golden = readFile(DB_TEST_DATA_DIR "/loader_cases.bin");
    ASSERT_FALSE(golden.empty());
    ASSERT_EQ(static_cast<size_t>(blob.length), golden.size());
    EXPECT_EQ(std::memcmp(blob.buffer, golden.data(), golden.size()), 0);
    std::free(blob.buffer);

    // More bytes than announced: the buffer grows and keeps every byte.
    blob = ScenarioBlob{};
    ASSERT_EQ(db_loadScenario(3, nullptr, &blob), 0);
    std::string bytes(reinterpret_cast<char*>(blob.buffer), static_cast<size_t>(blob.length));
    EXPECT_NE(bytes.find(std::string(200, 'x')), std::string::npos);
    // The text of 199 characters is followed by one space, which brings it to 200 and so to a
    // multiple of 4. The check below holds the whole blob to the same rule.
    EXPECT_NE(bytes.find(std::string(199, 'y') + " "), std::string::npos);
    EXPECT_EQ(blob.length % 4, 0);
    std::free(blob.buffer);
}

// The server's address moved to a port where nothing listens: every family takes its failure path.
TEST_F(DbServerTest, StoppedServerGivesTheErrorPaths) {
    ScopedEnv env;
    // Set after the fixture has started, yet the calls below fail, so the address is taken from
    // the environment when a call connects and not kept from earlier.
    env.set("PELLAMAR_DB_HOST", "127.0.0.1");
    env.set("PELLAMAR_DB_PORT", "1");
    LogCapture capture;
    EXPECT_FALSE(db_testDatabase(17));
    // 0 means that no type could be reached, where the same call gives 17 with the server running.
    EXPECT_EQ(db_findAvailableSimulatorType(), 0);
    std::vector<SimulatorTypeRecord> types;
    EXPECT_FALSE(db_getSimulatorTypes(&types, true));
    EXPECT_FALSE(db_initLogActivity(0));
    PatientProfileRecord profile{};
    ReflexParameters reflex{};
    ORVAArray drugs{};
    // Initialised although the load is going to fail, because the free calls at the end run on
    // these structures either way.
    db_initPatientProfile(&profile);
    db_initPatientDrugStateList(&drugs);
    EXPECT_EQ(db_loadPatient(1, &profile, &reflex, &drugs), -1);
    EXPECT_EQ(db_savePatientParameters(&profile, &drugs), -1);
    EXPECT_EQ(db_savePatientAsNew(&profile, &drugs), -1);
    EXPECT_EQ(db_setLogActivityRecording(1, 1, true), -1);
    EXPECT_TRUE(capture.contains("Error can not connect to DB"));
    EXPECT_FALSE(db_startTrainingCase(1, 1, 1));
    std::vector<BaselineEntry> baseline;
    EXPECT_EQ(db_getBaseline(1, &baseline), -1);
    ORVAArray drugRecords{};
    initORVAArrayOf<DrugRecord>(&drugRecords, 4, 4);
    EXPECT_EQ(db_loadDrugs(0, -1, &drugRecords), -1);
    int key = 0;
    EXPECT_EQ(db_getCustomDrugKey(0, 1, &key), -1);
    // One capture spans the whole test, so this shows that some call so far logged the text, not
    // which one. It differs from the text checked earlier because the families word their
    // connection errors differently.
    EXPECT_TRUE(capture.contains("Unable to connect the database: "));
    LogRequest message(0x02000001, 1);
    EXPECT_EQ(db_writeLogRecord(&message.request), -1);
    EXPECT_EQ(db_writeUsageLog("A", "B", 1.0f, 1), -1);
    ORVAArray list{};
    initORVAArrayOf<ScenarioListEntry>(&list, 4, 4);
    EXPECT_EQ(db_getScenarioList(0, &list), -1);
    ScenarioBlob blob{};
    EXPECT_EQ(db_loadScenario(1, nullptr, &blob), -1);
    // Freeing after a failed load is harmless, as free accepts the null pointer the blob started
    // with.
    std::free(blob.buffer);
    EXPECT_EQ(db_getSceList(1), -1);
    for (ORVAArray* a : {&drugs, &drugRecords, &list}) freeORVAArray(a);
    db_freePatientProfile(&profile);
}

// Logs in with a wrong password and checks that the failure is reported without it.
TEST_F(DbServerTest, RefusedLoginNeverShowsThePassword) {
    ScopedEnv env;
    // The text is distinctive, so a search of the captured log cannot match it by chance.
    env.set("PELLAMAR_DB_PASSWORD", "Secret-Pw-123");
    LogCapture capture;
    std::vector<SimulatorTypeRecord> types;
    EXPECT_FALSE(db_getSimulatorTypes(&types, true));
    // Shows that the server was reached and refused the login; with a mere connection error the
    // password check below would prove little.
    EXPECT_TRUE(capture.contains("Access denied"));
    EXPECT_FALSE(capture.contains("Secret-Pw-123"));
}

}  // namespace
