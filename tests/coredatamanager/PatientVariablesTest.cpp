#include "CoreDataManagerTestSupport.h"
#include "DataIdentifier.h"
#include "IdentifierIndex.h"
#include "ModelWiring.h"
#include "Models.h"
#include "LogCapture.h"
#include "ORVARequestRefusals.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVACoreServiceDataSubscription.h"
#include "PhysiologyRanges.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace patient_variables_test {

using namespace cdmtest;

namespace {

// An active patient on a real physiology engine whose timer is not running: the tests drive
// the exchanges and the ramps by calling their step functions with chosen tick numbers.
class PatientVariables : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = makePhysiology();
        ASSERT_NE(physiology, nullptr);
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        patient = cdmFindPatient(cdm, id);
        ASSERT_NE(patient, nullptr);
    }
    void TearDown() override {
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    int32_t subscribe(const char* name, int32_t table, int32_t period) {
        int32_t p = period;
        EXPECT_EQ(cmpSubscribeVariable(patient, name, table, &p), 0) << name;
        return p;
    }
    int32_t indexOf(const char* name) {
        const int32_t index = cmpFindVariableIndex(patient, name);
        EXPECT_GE(index, 0) << name;
        return index;
    }
    PatientSubscriptionRecord* record(int32_t table, const char* name) {
        DataSubscriptionTable* t = table == 0 ? &patient->variables.read.table : &patient->variables.write.table;
        return reinterpret_cast<PatientSubscriptionRecord*>(findSubscriptionByName(t, name));
    }

    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    int32_t id = INT_MAX;
};

TEST_F(PatientVariables, RegistrationPlacesValuesByIdentifierKind) {
    // Created with PATIENT_TIME and PATIENT_SYSTEMTIME.
    EXPECT_GE(patient->systemTimeIndex, 0);
    EXPECT_EQ(cmpFindVariableIndex(patient, "PATIENT_SYSTEMTIME"), patient->systemTimeIndex);
    EXPECT_EQ(cmpAddVariable(patient, "MAP"), 1);
    const int32_t map = indexOf("MAP");
    EXPECT_EQ(cmpAddVariable(patient, "MAP"), 0);
    EXPECT_EQ(indexOf("MAP"), map);
    PatientVariableRecord mapRecord{};
    ASSERT_EQ(cmpFindVariable(patient, "MAP", &mapRecord), 0);
    EXPECT_EQ(mapRecord.index, map);
    EXPECT_EQ(mapRecord.valueRef & 0xFF000000, 0);
    EXPECT_EQ(mapRecord.identifierKind, 2);
    EXPECT_EQ(mapRecord.variableSlot, cdmFindVariableByIdentifier(cdm, "MAP")->slot);
    ASSERT_EQ(cmpAddVariable(patient, "LABOR_PAUSED"), 1);
    PatientVariableRecord labour{};
    ASSERT_EQ(cmpFindVariable(patient, "LABOR_PAUSED", &labour), 0);
    EXPECT_EQ(labour.valueRef & 0xFF000000, 0x01000000);  // the state store
    EXPECT_EQ(labour.identifierKind, 3);
    EXPECT_EQ(cmpAddVariable(patient, "NO_SUCH_NAME"), -1);
    EXPECT_EQ(cmpFindVariableIndex(patient, "NO_SUCH_NAME"), -1);
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    ASSERT_EQ(cmpGetVariableIdentifierName(patient, map, name), 0);
    EXPECT_STREQ(name, "MAP");
    EXPECT_EQ(cmpGetVariableIdentifierName(patient, 5000, name), -1);
    EXPECT_EQ(cmpFindIdentifierRow(patient, "MAP"), &cdmFindVariableByIdentifier(cdm, "MAP")->identifier);
    // Values that are not finite never enter the store.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    const float before = storeValue(patient, "MAP");
    for (float v : bad) {
        EXPECT_EQ(cmpStoreValues(patient, 1, &map, &v, 1), -1);
        EXPECT_EQ(cmpOverrideValues(patient, 1, &map, &v, 1), -1);
        EXPECT_EQ(cmpWriteValuesNow(patient, 1, &map, &v, 1), -1);
    }
    EXPECT_EQ(storeValue(patient, "MAP"), before);
}

TEST_F(PatientVariables, AReadSubscriptionAt120msReadsOnTicksThatAreMultiplesOfTen) {
    EXPECT_EQ(subscribe("MAP", 0, 120000), 120000);
    PatientSubscriptionRecord* r = record(0, "MAP");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, 2);
    EXPECT_EQ(static_cast<uint32_t>(r->code), codeOf("MAP"));
    EXPECT_EQ(r->variableIndex, indexOf("MAP"));
    setPhysiologyValue(physiology, "MAP", 77.0f);
    const float start = storeValue(patient, "MAP");
    ASSERT_NE(start, 77.0f);
    const int32_t changes = getORVAEventValue(&patient->dataChange);
    for (uint32_t tick = 1; tick < 10; ++tick) {
        EXPECT_EQ(cmpExchangeValues(&patient->variables.read, patient, 0, tick), 0);
        EXPECT_EQ(storeValue(patient, "MAP"), start) << tick;
    }
    EXPECT_EQ(cmpExchangeValues(&patient->variables.read, patient, 0, 10), 0);
    EXPECT_EQ(storeValue(patient, "MAP"), 77.0f);
    setPhysiologyValue(physiology, "MAP", 78.0f);
    cmpExchangeValues(&patient->variables.read, patient, 0, 15);
    EXPECT_EQ(storeValue(patient, "MAP"), 77.0f);
    cmpExchangeValues(&patient->variables.read, patient, 0, 20);
    EXPECT_EQ(storeValue(patient, "MAP"), 78.0f);
    // Every read pass raises the data-change event.
    EXPECT_EQ(getORVAEventValue(&patient->dataChange), changes + 12);
    // A faster request moves it to the 12 ms group: read at every tick.
    EXPECT_EQ(subscribe("MAP", 0, 12000), 12000);
    setPhysiologyValue(physiology, "MAP", 79.0f);
    cmpExchangeValues(&patient->variables.read, patient, 0, 21);
    EXPECT_EQ(storeValue(patient, "MAP"), 79.0f);
    EXPECT_EQ(cmpExchangeValues(&patient->variables.read, nullptr, 0, 1), -1);
    EXPECT_EQ(cmpExchangeValues(&patient->variables.read, patient, 2, 1), -1);
}

TEST_F(PatientVariables, ARequestFasterThanTheModelIsRaisedToItsPeriod) {
    // HR comes from a model of period 1 s: 120 ms is raised, and the group that takes 1 s is
    // granted (the slowest group not slower than the request).
    const int32_t granted = subscribe("HR", 0, 120000);
    EXPECT_EQ(granted, 600000);
    UpdateGroup* group = findUpdateGroupByPeriod(&patient->variables.read.table, granted);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->index, 4);
    EXPECT_EQ(group->divisor, 50);
    EXPECT_EQ(countGroupVariables(group), 1);
    EXPECT_EQ(record(0, "HR")->common.period, 600000);
    // Read only on ticks that are multiples of 50.
    setPhysiologyValue(physiology, "HR", 91.0f);
    cmpExchangeValues(&patient->variables.read, patient, 0, 10);
    EXPECT_NE(storeValue(patient, "HR"), 91.0f);
    cmpExchangeValues(&patient->variables.read, patient, 0, 50);
    EXPECT_EQ(storeValue(patient, "HR"), 91.0f);
    // Kind checks: a state variable cannot be read or written through the physiology.
    int32_t period = 12000;
    EXPECT_EQ(cmpSubscribeVariable(patient, "LABOR_PAUSED", 0, &period), -1);
    EXPECT_EQ(cmpSubscribeVariable(patient, "MAP", 2, &period), -1);
    EXPECT_EQ(cmpSubscribeVariable(patient, "MAP", 0, nullptr), -1);
}

TEST_F(PatientVariables, AChangeOfAnImmediateWriteVariableReachesThePhysiologyAtOnce) {
    EXPECT_EQ(subscribe("HR", 1, 0), 0);
    EXPECT_EQ(record(1, "HR")->mode, 3);
    EXPECT_EQ(record(1, "HR")->common.period, 0);
    const int32_t hr = indexOf("HR");
    const float value = 123.0f;
    ASSERT_EQ(cmpWriteValues(patient, 1, &hr, &value, 4), 0);
    EXPECT_EQ(physiologyValue(physiology, "HR"), 123.0f);
    PatientDataAttributes attributes{};
    EXPECT_EQ(storeValue(patient, "HR", &attributes), 123.0f);
    EXPECT_EQ(attributes.flag, 1);
    EXPECT_EQ(attributes.tag, 4);

    // A write variable at 120 ms goes in only on ticks that are multiples of 10, then its change
    // flag is cleared.
    EXPECT_EQ(subscribe("CO", 1, 120000), 120000);
    const int32_t co = indexOf("CO");
    const float five = 5.5f;
    ASSERT_EQ(cmpWriteValues(patient, 1, &co, &five, 2), 0);
    EXPECT_NE(physiologyValue(physiology, "CO"), 5.5f);
    for (uint32_t tick = 1; tick < 10; ++tick) cmpExchangeValues(&patient->variables.write, patient, 1, tick);
    EXPECT_NE(physiologyValue(physiology, "CO"), 5.5f);
    EXPECT_EQ(cmpExchangeValues(&patient->variables.write, patient, 1, 10), 0);
    EXPECT_EQ(physiologyValue(physiology, "CO"), 5.5f);
    EXPECT_EQ(physiologyFlag(physiology, "CO"), 1);
    storeValue(patient, "CO", &attributes);
    EXPECT_EQ(attributes.flag, 0);
    // cmpWriteValuesNow writes whatever the period; a count of 2 writes nothing.
    const float six = 6.5f;
    ASSERT_EQ(cmpWriteValuesNow(patient, 1, &co, &six, 2), 0);
    EXPECT_EQ(physiologyValue(physiology, "CO"), 6.5f);
    const int32_t two[] = {co, co};
    const float values[] = {1.0f, 2.0f};
    EXPECT_EQ(cmpWritePhysiologyValue(patient, 2, two, values), 0);
    EXPECT_EQ(physiologyValue(physiology, "CO"), 6.5f);
}

// A value changed in the store waits there until the next write exchange of its group passes it
// to the physiology. Whoever subscribes the variable in the meantime (a watcher in the read table,
// another party taking its control handle in the write table) must not put the physiology's
// older value over it: the change was accepted and announced, and would be lost for good.
TEST_F(PatientVariables, AChangeNotYetPassedOnSurvivesANewSubscriptionOfItsVariable) {
    subscribe("PEEP", 1, 120000);
    const int32_t peep = indexOf("PEEP");
    // Nothing pending: a new subscription takes the physiology's value.
    setPhysiologyValue(physiology, "PEEP", 3.0f);
    subscribe("PEEP", 0, 120000);
    PatientDataAttributes attributes{};
    EXPECT_EQ(storeValue(patient, "PEEP", &attributes), 3.0f);
    EXPECT_EQ(attributes.flag, 0);

    struct Case {
        const char* what;
        int32_t table;  // of the subscription that comes before the exchange
        bool override;  // an override rather than a change
        float value;
    };
    const Case cases[] = {
        {"a watcher subscribes", 0, false, 9.0f},
        {"another party takes a control handle", 1, false, 7.0f},
        {"another party takes a control handle of an overridden value", 1, true, 11.0f},
    };
    uint32_t tick = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float before = physiologyValue(physiology, "PEEP");
        ASSERT_NE(before, c.value);
        ASSERT_EQ(c.override ? cmpOverrideValues(patient, 1, &peep, &c.value, 2)
                             : cmpWriteValues(patient, 1, &peep, &c.value, 2),
                  0);
        EXPECT_EQ(physiologyValue(physiology, "PEEP"), before);  // not due yet
        subscribe("PEEP", c.table, 120000);
        EXPECT_EQ(storeValue(patient, "PEEP", &attributes), c.value);
        EXPECT_EQ(attributes.flag, c.override ? 2 : 1);
        EXPECT_EQ(attributes.tag, 2);
        // The 120 ms group is due on multiples of ten ticks.
        ASSERT_EQ(cmpExchangeValues(&patient->variables.write, patient, 1, tick), 0);
        tick += 10;
        EXPECT_EQ(physiologyValue(physiology, "PEEP"), c.value);
        EXPECT_EQ(storeValue(patient, "PEEP"), c.value);
    }
}

// A subscription's first value is the model's own, however far it lies from what an instructor
// may type: watchers (read table), controllers at a rate and controllers writing at once (write
// table) all see it, and nothing is refused or written back in its name.
TEST_F(PatientVariables, ASubscriptionSeedsTheModelsOwnValueOutsideTheInstructorsRange) {
    const struct {
        const char* name;
        int32_t table;
        int32_t period;
    } cases[] = {{"CPO", 0, 12000}, {"COPP", 1, 120000}, {"CI", 1, 0}};
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t index = com_kelmo::model::findIdentifierIndex(c.name);
        ASSERT_GE(index, 0);
        const com_kelmo::model::IdentifierRange* range = com_kelmo::model::getIdentifierRange(index);
        ASSERT_NE(range, nullptr);
        // As a model publishes it: straight into the blocks, no instructor's check on the way.
        const float computed = range->min - 10.0f - std::fabs(range->min);
        ASSERT_FALSE(com_kelmo::model::isIdentifierValueInRange(index, computed));
        for (com_kelmo::model::DataBlock* b : {&physiology->exchange, &physiology->model, &physiology->current}) {
            com_kelmo::model::storePatientValue(b->value[index], computed);
        }
        subscribe(c.name, c.table, c.period);
        PatientDataAttributes attributes{};
        EXPECT_EQ(storeValue(patient, c.name, &attributes), computed);
        EXPECT_EQ(attributes.flag, 0);
        EXPECT_EQ(physiologyValue(physiology, c.name), computed);
    }
    EXPECT_EQ(log.count("Refused value of"), 0);
}

TEST_F(PatientVariables, AnOverrideSurvivesBothExchangesUntilAChange) {
    subscribe("MAP", 0, 12000);
    subscribe("MAP", 1, 12000);
    const int32_t map = indexOf("MAP");
    const float forced = 55.0f;
    ASSERT_EQ(cmpOverrideValues(patient, 1, &map, &forced, 3), 0);
    setPhysiologyValue(physiology, "MAP", 90.0f);
    for (uint32_t tick = 1; tick <= 3; ++tick) {
        cmpExchangeValues(&patient->variables.read, patient, 0, tick);
        cmpExchangeValues(&patient->variables.write, patient, 1, tick);
        PatientDataAttributes attributes{};
        EXPECT_EQ(storeValue(patient, "MAP", &attributes), 55.0f);
        EXPECT_EQ(attributes.flag, 2);
        EXPECT_EQ(attributes.tag, 3);
        EXPECT_EQ(physiologyValue(physiology, "MAP"), 55.0f);
        EXPECT_EQ(physiologyFlag(physiology, "MAP"), 2);
    }
    cmpClearChangeFlags(patient, -1, nullptr);  // forced flags are kept
    PatientDataAttributes attributes{};
    storeValue(patient, "MAP", &attributes);
    EXPECT_EQ(attributes.flag, 2);
    // A change of a forced value becomes a plain change with tag 0, written at the next tick.
    const float changed = 60.0f;
    ASSERT_EQ(cmpChangeValues(patient, 1, &map, &changed, 9), 0);
    EXPECT_EQ(storeValue(patient, "MAP", &attributes), 60.0f);
    EXPECT_EQ(attributes.flag, 1);
    EXPECT_EQ(attributes.tag, 0);
    cmpExchangeValues(&patient->variables.write, patient, 1, 4);
    EXPECT_EQ(physiologyValue(physiology, "MAP"), 60.0f);
    EXPECT_EQ(physiologyFlag(physiology, "MAP"), 1);
    storeValue(patient, "MAP", &attributes);
    EXPECT_EQ(attributes.flag, 0);
    // A change of a value that is not forced is stored following the physiology.
    const float again = 61.0f;
    ASSERT_EQ(cmpChangeValues(patient, 1, &map, &again, 9), 0);
    storeValue(patient, "MAP", &attributes);
    EXPECT_EQ(attributes.flag, 0);
    EXPECT_EQ(attributes.tag, 9);
}

TEST_F(PatientVariables, StoreWritesKeepOrReplaceFlagAndTag) {
    const int32_t map = (cmpAddVariable(patient, "MAP"), indexOf("MAP"));
    struct Step {
        float value;
        int32_t tag;
        int32_t flag, storedTag;
    } steps[] = {{1.0f, 5, 1, 5}, {2.0f, -1, 1, -1}, {3.0f, 0, 1, 0}};
    for (const Step& s : steps) {
        ASSERT_EQ(cmpStoreValues(patient, 1, &map, &s.value, s.tag), 0);
        PatientDataAttributes a{};
        EXPECT_EQ(storeValue(patient, "MAP", &a), s.value);
        EXPECT_EQ(a.flag, s.flag);
        EXPECT_EQ(a.tag, s.storedTag);
    }
    ASSERT_EQ(cmpSetVariableValue(&patient->variables, map, 4.0f, -1, -2), 0);  // keeps both
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, "MAP", &a), 4.0f);
    EXPECT_EQ(a.flag, 1);
    EXPECT_EQ(a.tag, 0);
    // A list read gives every value with its attributes; a bad index fails that entry only.
    cmpAddVariable(patient, "CO");
    const int32_t list[] = {map, indexOf("CO"), 4000};
    float values[3] = {};
    int32_t flags[3] = {}, tags[3] = {};
    EXPECT_EQ(cmpReadValues(patient, 3, list, values, flags, tags), -1);
    EXPECT_EQ(values[0], 4.0f);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(cmpReadValues(patient, 2, list, values, flags, tags), 0);
}

// The one door every value passes into the store: a variable no model computes is bounded by its
// class's range (its "no value" marker passes), a physiology identifier by its range; a value
// outside, NaN or an infinity is refused, never stored, said naming the patient, the variable and
// the value, and its cause is handed to the request being answered. A value of the
// whole table's classes in range is stored as given and written (a variable no model computes has
// no physiology code: stored, it is written).
TEST_F(PatientVariables, EveryVariableIsBoundedByItsRangeAtTheStoreAndTheCauseIsHandedOn) {
    physiology->ownerId.store(id);
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08X", static_cast<unsigned>(id));
    const struct {
        const char* name;
        float value;
        bool taken;
        const char* said;  // a part of the refusal line
    } cases[] = {
        {"SPEECHVOICE_VOL", 1.0e30f, false, "Refused value of SPEECHVOICE_VOL (instructor): 1e+30 is outside its range 0..100 (sound volume, %)"},
        {"SPEECHVOICE_VOL", 40.0f, true, ""},
        {"BODY_TEMP", 60.0f, false, "Refused value of BODY_TEMP (instructor): 60 is outside its range 15..45 (temperature, deg C)"},
        {"BODY_TEMP", std::nanf(""), false, "Refused value of BODY_TEMP (instructor): nan is not a finite number (temperature, deg C)"},
        {"BODY_TEMP", 37.0f, true, ""},
        {"PNEUMO_ENABLE", 2.0f, false, "Refused value of PNEUMO_ENABLE (instructor): 2 is outside its range 0..1 (flag)"},
        {"CERVIX_DILATION", -1.0f, false, "Refused value of CERVIX_DILATION (instructor): -1 is outside its range 0..10 (cervix dilation, cm)"},
        {"CERVIX_DILATION", -99999.0f, true, ""},
        {"PEEP", 1000.0f, false, "Refused value of PEEP (instructor): 1000 is outside its plausible range 0..50"},
        {"PEEP", 2000.0f, false, "Refused value of PEEP (instructor): 2000 is outside its plausible range 0..50"},
        {"PEEP", 5.0f, true, ""},
        // A flag takes 0 or 1, an enumeration a whole member; the body temperature's "none yet".
        {"PNEUMO_ENABLE", 0.5f, false, "Refused value of PNEUMO_ENABLE (instructor): 0.5 is not a whole number of its range 0..1 (flag)"},
        {"PNEUMO_ENABLE", 1.0f, true, ""},
        {"CH1_HEMORRHAGE_SIZE", 2.5f, false, "Refused value of CH1_HEMORRHAGE_SIZE (instructor): 2.5 is not a whole number of its range 0..3 (hemorrhage grade)"},
        {"CH1_HEMORRHAGE_SIZE", 3.0f, true, ""},
        {"RHYTHM_OVERRIDE", 2.5f, false, "Refused value of RHYTHM_OVERRIDE (instructor): 2.5 is not a whole number of its plausible range 0..69"},
        // A subnormal is said by its shortest text, the one that reads back as the same float.
        {"NMBTYPE", 1e-40f, false, "Refused value of NMBTYPE (instructor): 1e-40 is not a whole number of its plausible range 0..2"},
        {"BODY_TEMP", 0.0f, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        ASSERT_GE(cmpAddVariable(patient, c.name), 0);
        const int32_t index = indexOf(c.name);
        float before = 0.0f;
        ASSERT_EQ(cmpReadValues(patient, 1, &index, &before, nullptr, nullptr), 0);
        LogCapture log;
        CdmRefusalScope scope;
        EXPECT_EQ(cmpWriteValuesNow(patient, 1, &index, &c.value, 0), c.taken ? 0 : -1);
        float after = 0.0f;
        ASSERT_EQ(cmpReadValues(patient, 1, &index, &after, nullptr, nullptr), 0);
        if (c.taken) {
            EXPECT_EQ(after, c.value);
            EXPECT_EQ(scope.reason(), "");
            continue;
        }
        EXPECT_TRUE(after == before || (std::isnan(after) && std::isnan(before))) << after;
        EXPECT_EQ(log.count(std::string(c.said)), 1);
        EXPECT_GE(log.count(std::string(c.said) + "; patient " + idText), 1);
        EXPECT_NE(scope.reason().find(std::string("value of ") + c.name + " refused: "), std::string::npos)
            << scope.reason();
        EXPECT_NE(scope.reason().find(std::string("; patient ") + idText), std::string::npos) << scope.reason();
    }
}

TEST_F(PatientVariables, ApplyingAListSkipsTheNamesNeverReplayed) {
    auto list = [](std::initializer_list<PatientValueEntry> entries) {
        ORVAArray array{};
        initORVAArrayOf<PatientValueEntry>(&array, 8, 8);
        for (const PatientValueEntry& e : entries) array.insert(&array, -1, &e);
        return array;
    };
    ORVAArray profile = list({{"LABOR_PAUSED", 1.0f, 0},
                              {"PATIENT_TIME", 5000.0f, 0},
                              {"PATIENT_SYSTEMTIME", 9.0f, 0},
                              {"NOT_A_VARIABLE", 3.0f, 0},
                              {"HR", 88.0f, 0},
                              {"CO", 7.0f, 2}});
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_OPENED), 0);
    ASSERT_EQ(cmpApplyProfileValues(patient, &profile), 0);
    EXPECT_EQ(storeValue(patient, "LABOR_PAUSED"), 1.0f);  // replayed while opened
    EXPECT_NE(storeValue(patient, "PATIENT_TIME"), 5000.0f);
    EXPECT_NE(storeValue(patient, "PATIENT_SYSTEMTIME"), 9.0f);
    EXPECT_EQ(storeValue(patient, "HR"), 88.0f);
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, "CO", &a), 7.0f);  // mode 2 forces, whatever the row says
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(cmpFindIdentifierRow(patient, "LABOR_PAUSED")->profileFlag, 1);
    EXPECT_EQ(cmpFindVariableIndex(patient, "NOT_A_VARIABLE"), -1);

    // Profile collection: kind-3 variables marked by a profile.
    ORVAArray collected{};
    initORVAArrayOf<PatientValueEntry>(&collected, 8, 8);
    ASSERT_EQ(cmpCollectProfileVariables(&collected, patient), 0);
    bool labourFound = false;
    for (int32_t i = 0; i < collected.count; ++i) {
        auto* e = orvaArrayAt<PatientValueEntry>(&collected, i);
        EXPECT_EQ(cmpFindIdentifierRow(patient, e->name)->row->kind, 3) << e->name;
        if (strcmp(e->name, "LABOR_PAUSED") == 0) labourFound = e->value == 1.0f;
    }
    EXPECT_TRUE(labourFound);

    // Once running, LABOR_PAUSED is not replayed; a row without the bookmark flag (CO) keeps
    // its current value when the entry is not an override.
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_RUNNING), 0);
    ORVAArray bookmark = list({{"LABOR_PAUSED", 0.0f, 0}, {"CO", 1.0f, 0}, {"HR", 70.0f, 0}});
    ASSERT_EQ(cmpApplyVariableList(&bookmark, patient, 0), 0);
    EXPECT_EQ(storeValue(patient, "LABOR_PAUSED"), 1.0f);
    EXPECT_EQ(storeValue(patient, "CO", &a), 7.0f);
    EXPECT_EQ(a.flag, 1);  // written back with tag 0
    EXPECT_EQ(a.tag, 0);
    EXPECT_EQ(storeValue(patient, "HR"), 70.0f);  // HR is bookmarked: replayed as a change

    // Bookmark collection: variables whose row has the bookmark flag, with their flags.
    ORVAArray marks{};
    initORVAArrayOf<PatientValueEntry>(&marks, 8, 8);
    ASSERT_EQ(cmpCollectVariables(&marks, patient, 0), 0);
    bool hr = false, co = false;
    for (int32_t i = 0; i < marks.count; ++i) {
        auto* e = orvaArrayAt<PatientValueEntry>(&marks, i);
        hr |= strcmp(e->name, "HR") == 0 && e->value == 70.0f;
        co |= strcmp(e->name, "CO") == 0;
    }
    EXPECT_TRUE(hr);
    EXPECT_FALSE(co);
    for (ORVAArray* a2 : {&profile, &collected, &bookmark, &marks}) freeORVAArray(a2);
    // The profile flag lives in the manager's shared row; leave it as other tests expect it.
    cmpFindIdentifierRow(patient, "LABOR_PAUSED")->profileFlag = 0;
}

// A rewind puts back what the patient itself had: a model's output within its identifier's domain
// (a perfusion pressure below the range an instructor may set, as a bookmark taken in the middle
// of a beat holds it) is restored, where the same value from an instructor is refused; a value no
// model could hold (past the domain, not finite), or one of a value no model computes outside its
// range, is refused on this path too. The values come from the identifiers' own ranges.
TEST_F(PatientVariables, ABookmarkPutsBackAnyValueItsModelsMayHold) {
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_RUNNING), 0);
    for (const char* name : {"CPRCOPP", "COPP", "DCOPP"}) {
        SCOPED_TRACE(name);
        const com_kelmo::model::IdentifierRange* range =
            com_kelmo::model::getIdentifierRange(com_kelmo::model::findIdentifierIndex(name));
        ASSERT_NE(range, nullptr);
        ASSERT_LT(range->domainMin, range->min - 1.0f) << "no model value below the range to restore";
        ASSERT_LT(range->domainMax, 1.0e30f);
        ASSERT_GE(cmpAddVariable(patient, name), 0);
        const int32_t index = indexOf(name);
        const float own = std::max(range->domainMin, range->min - 20.0f);
        const struct {
            float value;
            bool restored;
        } cases[] = {{own, true},
                     {range->domainMin, true},
                     {range->domainMax, true},
                     {range->domainMax * 2.0f + 1.0f, false},
                     {std::numeric_limits<float>::quiet_NaN(), false},
                     {std::numeric_limits<float>::infinity(), false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.value);
            const float before = 50.0f;
            ASSERT_EQ(cmpStoreValues(patient, 1, &index, &before, 0), 0);
            ORVAArray bookmark{};
            initORVAArrayOf<PatientValueEntry>(&bookmark, 1, 1);
            PatientValueEntry entry{};
            std::strncpy(entry.name, name, sizeof entry.name - 1);
            entry.value = c.value;
            bookmark.insert(&bookmark, -1, &entry);
            EXPECT_EQ(cmpApplyVariableList(&bookmark, patient, 0), c.restored ? 0 : -1);
            EXPECT_EQ(storeValue(patient, name), c.restored ? c.value : before);
            freeORVAArray(&bookmark);
        }
        // The same value below the range from an instructor is refused.
        EXPECT_EQ(cmpWriteValuesNow(patient, 1, &index, &own, 0), -1);
    }
    // A value no model computes (an instructor's factor: no domain) is held to its range.
    const com_kelmo::model::IdentifierRange* factor =
        com_kelmo::model::getIdentifierRange(com_kelmo::model::findIdentifierIndex("HR_FACTOR"));
    ASSERT_NE(factor, nullptr);
    ASSERT_GE(cmpAddVariable(patient, "HR_FACTOR"), 0);
    for (const float value : {factor->max + 1.0f, 1.0e30f}) {
        SCOPED_TRACE(value);
        ORVAArray bookmark{};
        initORVAArrayOf<PatientValueEntry>(&bookmark, 1, 1);
        PatientValueEntry entry{};
        std::strncpy(entry.name, "HR_FACTOR", sizeof entry.name - 1);
        entry.value = value;
        bookmark.insert(&bookmark, -1, &entry);
        EXPECT_EQ(cmpApplyVariableList(&bookmark, patient, 0), -1);
        EXPECT_NE(storeValue(patient, "HR_FACTOR"), value);
        freeORVAArray(&bookmark);
    }
}

struct RampSink {
    std::vector<PatientRampRecord> records;
    static int add(void* context, const PatientRampRecord* r) {
        static_cast<RampSink*>(context)->records.push_back(*r);
        return 0;
    }
};

TEST_F(PatientVariables, RampsWriteThroughThePatientsValuePaths) {
    cmpAddVariable(patient, "HR");
    cmpAddVariable(patient, "CO");
    const int32_t hr = indexOf("HR");
    const int32_t co = indexOf("CO");
    const float start = 60.0f;
    ASSERT_EQ(cmpOverrideValues(patient, 1, &hr, &start, 0), 0);
    ASSERT_EQ(cmpStoreValues(patient, 1, &co, &start, 0), 0);
    EXPECT_EQ(cmpAddRampEntry(patient, hr, RAMP_LINEAR), 1);
    EXPECT_EQ(cmpAddRampEntry(patient, hr, RAMP_LINEAR), 0);
    EXPECT_EQ(cmpAddRampEntry(patient, co, RAMP_LINEAR), 1);
    EXPECT_EQ(cmpAddRampEntry(patient, 4000, RAMP_LINEAR), -1);
    // HR ramps 60 -> 100 over 96 ms as a change (mode 1), CO 60 -> 80 as an override (mode 2).
    const RampWrite change{1, 7};
    const RampWrite force{2, 8};
    ASSERT_EQ(cmpStartRamp(patient, hr, 100.0f, 96, &change), 0);
    ASSERT_EQ(cmpStartRamp(patient, co, 80.0f, 96, &force), 0);
    ASSERT_EQ(cmpTickControlGroup(patient, 1), 0);
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, "HR", &a), 65.0f);
    EXPECT_EQ(a.flag, 1);  // a ramp step of mode 1 releases the override: a plain change
    EXPECT_EQ(a.tag, 7);
    EXPECT_EQ(storeValue(patient, "CO", &a), 62.5f);
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(a.tag, 8);
    for (uint32_t t = 2; t <= 4; ++t) cmpTickControlGroup(patient, t);
    RampSink sink;
    EXPECT_EQ(cmpListRamps(patient, RampSink::add, &sink), 2);
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_STREQ(sink.records[0].name, "HR");
    EXPECT_EQ(sink.records[0].snapshot.currentValue, 80.0f);
    EXPECT_EQ(sink.records[0].snapshot.remainingMs, 48);
    // Restoring stops every ramp and restarts the listed ones from their snapshots.
    ORVAArray list{};
    initORVAArrayOf<PatientRampRecord>(&list, 4, 4);
    list.insert(&list, -1, &sink.records[0]);
    PatientRampRecord unknown = sink.records[1];
    strcpy(unknown.name, "NOT_A_VARIABLE");
    list.insert(&list, -1, &unknown);
    EXPECT_EQ(cmpRestoreRamps(patient, &list), 1);
    RampSink after;
    EXPECT_EQ(cmpListRamps(patient, RampSink::add, &after), 1);
    for (uint32_t t = 5; t <= 20; ++t) cmpTickControlGroup(patient, t);
    EXPECT_EQ(storeValue(patient, "HR"), 100.0f);
    EXPECT_EQ(cmpStopRamp(patient, co), 0);
    freeORVAArray(&list);
}

// Sets the patient's timer to `count` and waits (60 s at most) for the tick thread's pass of it.
void timerPassTo(ORVACoreManagerPatient* patient, int32_t count) {
    SchedulerTimer* timer = patient->timer;
    lockORVAExclusive(&timer->event);
    timer->tickCount = count;
    unlockORVAExclusive(&timer->event);
    broadcastORVAEvent(&timer->event);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (patient->lastTickRead.load() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(patient->lastTickRead.load(), count) << "no pass of timer tick " << count << " within 60 s";
}

// A ramp's duration is patient time: the patient's own clock, the model's PATIENT_TIME, which
// counts the ticks the model computed. The tick thread makes one pass a wake-up of its timer,
// and a pass covers every patient tick since the last (several at a high speed, or when a pass
// is late; fewer than the timer counted while the model runs behind it): the ramp moves by all of
// them. Driven through the patient's own tick thread, with the patient's clock moved by strides
// of every size while the timer counts 3 a pass, the ramp stands where the patient's clock says
// at every pass and ends in the pass that covers its last tick, exactly on its target. A ramp
// started after the clock moved past the last pass counts none of those ticks; a clock that went
// back (a rewind) moves no ramp.
TEST_F(PatientVariables, RampsFollowThePatientsTicksWhateverThePassRate) {
    ASSERT_GE(cmpAddVariable(patient, "HR_FACTOR"), 0);
    const int32_t factor = indexOf("HR_FACTOR");
    ASSERT_EQ(cmpAddRampEntry(patient, factor, RAMP_LINEAR), 1);
    SchedulerTimer* timer = patient->timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(patient->tickThread.joinable()) << "the patient's tick thread makes the passes";
    auto setClock = [this](int32_t tick) { setPhysiologyValue(physiology, "PATIENT_TIME", tick * 12.0f); };
    // One pass: the timer counts 3 more, and the tick thread's pass of that count is waited for.
    int32_t count = 0;
    auto pass = [&] {
        count += 3;
        ASSERT_NO_FATAL_FAILURE(timerPassTo(patient, count));
    };
    auto running = [&] {
        RampSink sink;
        return cmpListRamps(patient, RampSink::add, &sink);
    };
    const RampWrite change{1, 0};
    const float one = 1.0f;
    constexpr int32_t kRampTicks = 500;  // 6000 ms of 12 ms ticks
    int32_t clock = 0;
    setClock(clock);
    ASSERT_NO_FATAL_FAILURE(pass());
    ASSERT_EQ(cmpPatientClockTick(patient), 0);
    for (int32_t stride : {1, 2, 3, 7, 40, 83, 499, 500, 501}) {
        for (int32_t before : {0, 6, 45}) {
            SCOPED_TRACE(testing::Message() << "passes of " << stride << " patient ticks, " << before
                                            << " ticks before the start");
            ASSERT_EQ(cmpStoreValues(patient, 1, &factor, &one, 0), 0);
            // The patient's clock runs on before the start; whether a pass of those ticks comes
            // before it or not, they are not the ramp's.
            const int32_t origin = clock + before;
            setClock(origin);
            ASSERT_EQ(cmpStartRamp(patient, factor, 2.0f, kRampTicks * 12, &change), 0);
            int32_t tick = origin;
            do {
                tick += stride;
                setClock(tick);
                ASSERT_NO_FATAL_FAILURE(pass());
                const int32_t elapsed = tick - origin;
                if (elapsed >= kRampTicks) {
                    EXPECT_EQ(storeValue(patient, "HR_FACTOR"), 2.0f) << "after " << elapsed << " ticks";
                    EXPECT_EQ(running(), 0) << "still running after " << elapsed << " ticks";
                } else {
                    EXPECT_NEAR(storeValue(patient, "HR_FACTOR"), 1.0f + static_cast<float>(elapsed) / kRampTicks,
                                1e-5f)
                        << "after " << elapsed << " ticks";
                    EXPECT_EQ(running(), 1) << "ended after " << elapsed << " ticks";
                }
            } while (tick - origin < kRampTicks);
            clock = tick;
        }
    }
    // A clock that went back (a rewind) moves no ramp; the ticks after it do.
    ASSERT_EQ(cmpStoreValues(patient, 1, &factor, &one, 0), 0);
    ASSERT_EQ(cmpStartRamp(patient, factor, 2.0f, kRampTicks * 12, &change), 0);
    setClock(100);
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(storeValue(patient, "HR_FACTOR"), 1.0f);
    EXPECT_EQ(running(), 1);
    setClock(100 + 125);
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_NEAR(storeValue(patient, "HR_FACTOR"), 1.25f, 1e-5f);
}

// The tick thread wakes when its timer has counted on, and a late wake-up finds the count several
// ticks further (a loaded machine, a high speed). A group of the read table (outputs, 120 ms: due
// on multiples of ten ticks) and one of the write table are served in every pass whose stretch of
// ticks holds one of their due ticks, not only in the passes that land on one: driven through the
// patient's own tick thread with the timer counting 3 and 7 a pass, each output is in the store
// and each input in the physiology after the pass that crossed its due tick, and a pass that
// crossed none moves neither.
TEST_F(PatientVariables, APassThatWokeLateServesTheGroupsThatFellDueMeanwhile) {
    EXPECT_EQ(subscribe("MAP", 0, 120000), 120000);
    EXPECT_EQ(subscribe("CO", 1, 120000), 120000);
    const int32_t co = indexOf("CO");
    SchedulerTimer* timer = patient->timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(patient->tickThread.joinable()) << "the patient's tick thread makes the passes";
    int32_t count = 0;
    auto pass = [&](int32_t by) {
        count += by;
        ASSERT_NO_FATAL_FAILURE(timerPassTo(patient, count));
    };
    float value = 60.0f;
    int32_t crossings = 0;
    for (int32_t stride : {3, 7}) {
        for (int32_t n = 0; n < 12; ++n) {
            const int32_t from = count;
            const bool crosses = (from + stride) / 10 > from / 10;
            value += 1.0f;
            SCOPED_TRACE(testing::Message() << "pass from tick " << from << " to " << from + stride);
            const float map = storeValue(patient, "MAP");
            setPhysiologyValue(physiology, "MAP", value);
            const float before = physiologyValue(physiology, "CO");
            const float wanted = value / 10.0f;
            ASSERT_EQ(cmpWriteValues(patient, 1, &co, &wanted, 2), 0);
            ASSERT_NO_FATAL_FAILURE(pass(stride));
            if (crosses) {
                ++crossings;
                EXPECT_EQ(storeValue(patient, "MAP"), value) << "the output due meanwhile was not read";
                EXPECT_EQ(physiologyValue(physiology, "CO"), wanted) << "the input due meanwhile was not written";
            } else {
                EXPECT_EQ(storeValue(patient, "MAP"), map) << "read off its turn";
                EXPECT_EQ(physiologyValue(physiology, "CO"), before) << "written off its turn";
            }
        }
    }
    // Most of these passes land beside their group's tick: the check is about them.
    EXPECT_GE(crossings, 10);
}

// A ramp restored from a bookmark continues from the bookmarked patient time, as a new ramp from
// its start: a rewind sets the patient's clock back behind the control group's last pass, and the
// restored ramp counts every patient tick after the bookmarked time and none before it. Driven
// through the patient's tick thread: a ramp runs, is listed (the bookmark) at patient time B, runs
// on `ahead` ticks, the clock goes back to B and the list is restored; then passes of every stride
// move it exactly as the patient's clock says, and it ends exactly on its target in the pass that
// covers its last tick.
TEST_F(PatientVariables, ARampRestoredFromABookmarkContinuesFromTheBookmarkedPatientTime) {
    ASSERT_GE(cmpAddVariable(patient, "HR_FACTOR"), 0);
    const int32_t factor = indexOf("HR_FACTOR");
    ASSERT_EQ(cmpAddRampEntry(patient, factor, RAMP_LINEAR), 1);
    SchedulerTimer* timer = patient->timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(patient->tickThread.joinable()) << "the patient's tick thread makes the passes";
    auto setClock = [this](int32_t tick) { setPhysiologyValue(physiology, "PATIENT_TIME", tick * 12.0f); };
    int32_t count = 0;
    auto pass = [&] {
        count += 3;
        ASSERT_NO_FATAL_FAILURE(timerPassTo(patient, count));
    };
    auto running = [&] {
        RampSink sink;
        return cmpListRamps(patient, RampSink::add, &sink);
    };
    const RampWrite change{1, 0};
    const float one = 1.0f;
    constexpr int32_t kRampTicks = 500;  // 6000 ms of 12 ms ticks: 1 -> 2
    constexpr int32_t kBookmarked = 100; // ticks of the ramp run when the bookmark is taken
    auto expected = [&](int32_t elapsed) {
        return elapsed >= kRampTicks ? 2.0f : 1.0f + static_cast<float>(elapsed) / kRampTicks;
    };
    int32_t clock = 0;
    setClock(clock);
    ASSERT_NO_FATAL_FAILURE(pass());
    for (int32_t ahead : {1, 2, 100, 350}) {
        for (int32_t stride : {1, 3, 7, 40, 150, 400}) {
            SCOPED_TRACE(testing::Message() << "rewound " << ahead << " ticks, passes of " << stride
                                            << " patient ticks");
            ASSERT_EQ(cmpStoreValues(patient, 1, &factor, &one, 0), 0);
            const int32_t origin = clock + 5;
            setClock(origin);
            ASSERT_EQ(cmpStartRamp(patient, factor, 2.0f, kRampTicks * 12, &change), 0);
            const int32_t bookmarked = origin + kBookmarked;
            setClock(bookmarked);
            ASSERT_NO_FATAL_FAILURE(pass());
            ASSERT_NEAR(storeValue(patient, "HR_FACTOR"), expected(kBookmarked), 1e-5f);
            RampSink bookmark;
            ASSERT_EQ(cmpListRamps(patient, RampSink::add, &bookmark), 1);
            // The patient runs on, in passes, past the bookmark.
            setClock(bookmarked + ahead);
            ASSERT_NO_FATAL_FAILURE(pass());
            ASSERT_NEAR(storeValue(patient, "HR_FACTOR"), expected(kBookmarked + ahead), 1e-5f);
            // The rewind: the patient's values and clock go back to the bookmark, then its ramps.
            const float atBookmark = bookmark.records[0].snapshot.currentValue;
            ASSERT_EQ(cmpStoreValues(patient, 1, &factor, &atBookmark, 0), 0);
            setClock(bookmarked);
            ORVAArray list{};
            initORVAArrayOf<PatientRampRecord>(&list, 1, 1);
            list.insert(&list, -1, &bookmark.records[0]);
            EXPECT_EQ(cmpRestoreRamps(patient, &list), 1);
            freeORVAArray(&list);
            int32_t tick = bookmarked;
            do {
                tick += stride;
                setClock(tick);
                ASSERT_NO_FATAL_FAILURE(pass());
                const int32_t elapsed = tick - origin;
                EXPECT_NEAR(storeValue(patient, "HR_FACTOR"), expected(elapsed), 1e-5f)
                    << "at " << tick - bookmarked << " ticks after the bookmarked time";
                EXPECT_EQ(running(), elapsed >= kRampTicks ? 0 : 1)
                    << "at " << tick - bookmarked << " ticks after the bookmarked time";
            } while (tick - origin < kRampTicks && !HasFailure());
            clock = std::max(tick, bookmarked + ahead);
            if (HasFailure()) return;  // one case's failures say it; the rest would repeat them
        }
    }
}

// A ramp moves a value gradually. Every variable of the program's lists that does not move so (a
// clock or counter the patient advances itself, a flag, an enumeration's member, a score) is
// refused a ramp, the refusal said and handed on; a ramp of no duration is a value set; every
// other variable's ramp to a value of its range passes.
TEST_F(PatientVariables, ARampOfAVariableThatDoesNotMoveGraduallyIsRefused) {
    physiology->ownerId.store(id);
    ASSERT_EQ(dataIdentifierInit(), 0);
    std::set<std::string> names;
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) names.insert(g_dataIdentifierTable[i].name);
    for (int32_t i = 0; i < com_kelmo::model::IDENTIFIER_SLOT_COUNT; ++i) {
        const com_kelmo::model::DataIdentifier* row = com_kelmo::model::getPatientIdentifier(0, i);
        if (row != nullptr) names.insert(row->binding != nullptr ? row->binding->name : row->name);
    }
    // Besides: a variable whose identifier row says it is never ramped (the values computed every
    // tick) is refused a ramp of any duration with that cause; one that holds its "no value"
    // marker (or any value outside its range) now is refused a ramp from it, with the marker said.
    int32_t refused = 0, ramped = 0, computed = 0, fromMarker = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        com_kelmo::model::VariableRange r{};
        if (!com_kelmo::model::findVariableRange(name.c_str(), &r)) continue;
        // Within the patient type's own limits, which an identifier's value outside is refused.
        const int32_t limited = com_kelmo::model::findIdentifierIndex(name.c_str());
        const float middle = r.whole ? r.max : r.min + (r.max - r.min) / 2.0f;
        const float target =
            limited >= 0 ? com_kelmo::model::clampIdentifierValue(physiology->type, limited, middle) : middle;
        const CoreServiceIdentifierRecord* row = cmpFindIdentifierRow(patient, name.c_str());
        // A value the models compute every tick is never ramped, whatever its row says (and
        // that cause is said first: a set of it is refused too).
        const bool computedEveryTick = cmpSetIsComputed(patient, name.c_str());
        const bool neverRamped = computedEveryTick || (row != nullptr && (row->rampKind & 1) != 0);
        // The value it holds now (a registered variable's own default).
        float now = target;
        const int32_t index = cmpAddVariable(patient, name.c_str()) >= 0 ? cmpFindVariableIndex(patient, name.c_str()) : -1;
        if (index >= 0) cmpReadValues(patient, 1, &index, &now, nullptr, nullptr);
        const int32_t identifier = com_kelmo::model::findIdentifierIndex(name.c_str());
        const bool marker = now == r.marker ||
                            com_kelmo::model::isIdentifierMarker(
                                identifier >= 0 ? com_kelmo::model::getIdentifierRange(identifier) : nullptr, now);
        const bool outside = marker || !com_kelmo::model::isVariableValueInRange(r, now);
        LogCapture log;
        CdmRefusalScope scope;
        const bool passes = r.ramps && !neverRamped && !outside;
        EXPECT_EQ(cmpPlausibleRamp(patient, name.c_str(), target, 1000), passes) << target << " from " << now;
        if (passes) {
            ++ramped;
            EXPECT_EQ(scope.reason(), "");
        } else {
            ++refused;
            const std::string head = "Refused value of " + name + " (instructor): ";
            // What the value is: a clock first (one the models compute too), then a model's state
            // or output, then the mannequin's measurements (no physiology identifier, named "_M").
            const com_kelmo::model::ComputedKind kind =
                identifier >= 0 ? com_kelmo::model::computedEveryTickKind(physiology->type, identifier)
                                : com_kelmo::model::ComputedKind::NONE;
            const bool measured = identifier < 0 && name.size() > 2 && name.compare(name.size() - 2, 2, "_M") == 0;
            const std::string what =
                r.clock ? " is a clock or counter the patient advances itself: it is never ramped"
                : kind == com_kelmo::model::ComputedKind::STATE            ? " is a state its model integrates ("
                : kind == com_kelmo::model::ComputedKind::STATE_EVERY_TICK ? " is a state its model integrates every tick ("
                : kind == com_kelmo::model::ComputedKind::FLUID_VOLUME     ? " is a volume its model integrates every tick ("
                : !computedEveryTick && measured ? " is what the mannequin measures (its next measurement replaces any value)"
                                                 : " is computed every tick";
            if (computedEveryTick) {
                ++computed;
                EXPECT_EQ(log.count(head + name + what), 1);
            } else if (!r.ramps) {
                EXPECT_EQ(log.count(head + "a ramp of "), 1);
            } else if (neverRamped) {
                ++computed;
                EXPECT_EQ(log.count(head + name + what), 1);
            } else if (marker) {
                ++fromMarker;
                EXPECT_EQ(log.count(head + name + " has no value yet (marker "), 1);
            } else {
                EXPECT_EQ(log.count(head + name + " holds "), 1);
            }
            EXPECT_NE(scope.reason().find("ramp of " + name + " refused: "), std::string::npos) << scope.reason();
        }
        EXPECT_EQ(cmpPlausibleRamp(patient, name.c_str(), target, 0), !neverRamped)
            << "a ramp of no duration is a value set";
    }
    EXPECT_GT(refused, 200);
    EXPECT_GT(ramped, 800);  // the models' states (some 130) are refused among the computed ones
    EXPECT_GE(computed, 4) << "MAP, CO and the lung volumes at least";
    EXPECT_GE(fromMarker, 2) << "the labour positions and the temperature at least";
    // A pulse, a jump or unit steps deliver whole values: a flag's or a sound's pulse passes, a
    // linear ramp of the same flag does not, and a clock is refused any kind.
    const struct {
        const char* name;
        int32_t kind;
        float target;
        bool passes;
    } kinds[] = {
        {"REQUEST_SNAPSHOT", RAMP_PULSE, 1.0f, true}, {"SPEECH", RAMP_JUMP, 12.0f, true},
        {"CH1_HEMORRHAGE_SIZE", RAMP_UNIT_STEPS, 3.0f, true}, {"PNEUMO_ENABLE", RAMP_LINEAR, 1.0f, false},
        {"PATIENT_TIME", RAMP_PULSE, 1000.0f, false},
    };
    for (const auto& k : kinds) {
        ASSERT_GE(cmpAddVariable(patient, k.name), 0) << k.name;
        ASSERT_EQ(cmpAddRampEntry(patient, indexOf(k.name), k.kind), 1) << k.name;
        EXPECT_EQ(cmpPlausibleRamp(patient, k.name, k.target, 1000), k.passes) << k.name;
    }
}

// A ramp's every step passes the check a value set passes. One that leaves the range on its way
// (started past the door, as from the "no value" marker -99999 of a labour position) ends at its
// first refused step, said once as the ramp's: never a refusal per tick, never a jump at its end.
TEST_F(PatientVariables, ARampWhoseStepIsRefusedEndsThereSaidOnceAsTheRamps) {
    physiology->ownerId.store(id);
    ASSERT_GE(cmpAddVariable(patient, "CERVIX_DILATION"), 0);
    const int32_t dilation = indexOf("CERVIX_DILATION");
    ASSERT_EQ(storeValue(patient, "CERVIX_DILATION"), -99999.0f) << "the labour position's marker before labour";
    ASSERT_EQ(cmpAddRampEntry(patient, dilation, RAMP_LINEAR), 1);
    const RampWrite change{1, 0};
    ASSERT_EQ(cmpStartRamp(patient, dilation, 5.0f, 1200, &change), 0);
    LogCapture log;
    for (uint32_t t = 1; t <= 200; ++t) cmpTickControlGroup(patient, t);
    EXPECT_EQ(log.count("Refused value of CERVIX_DILATION (ramp): "), 1);
    EXPECT_EQ(log.count("Refused value of CERVIX_DILATION (instructor)"), 0);
    RampSink running;
    EXPECT_EQ(cmpListRamps(patient, RampSink::add, &running), 0) << "the refused ramp runs on";
    EXPECT_EQ(storeValue(patient, "CERVIX_DILATION"), -99999.0f) << "the ramp moved the value after all";
}

// A ramp restored from a bookmark passes what an asked one does: what it still runs ends within
// the patient's session, its target is one the variable takes, and its variable moves gradually.
// A refused row is said, naming its variable, and restores nothing.
TEST_F(PatientVariables, ARestoredRampPassesTheChecksOfAnAskedOne) {
    physiology->ownerId.store(id);
    cmpAddVariable(patient, "HR");
    const int32_t hr = indexOf("HR");
    const int32_t time = indexOf("PATIENT_TIME");
    const float start = 60.0f;
    ASSERT_EQ(cmpStoreValues(patient, 1, &hr, &start, 0), 0);
    ASSERT_EQ(cmpAddRampEntry(patient, hr, RAMP_LINEAR), 1);
    ASSERT_EQ(cmpAddRampEntry(patient, time, RAMP_LINEAR), 1);
    const RampWrite change{1, 0};
    ASSERT_EQ(cmpStartRamp(patient, hr, 100.0f, 96, &change), 0);
    ASSERT_EQ(cmpTickControlGroup(patient, 1), 0);
    RampSink sink;
    ASSERT_EQ(cmpListRamps(patient, RampSink::add, &sink), 1);
    const PatientRampRecord saved = sink.records[0];
    ASSERT_EQ(saved.snapshot.remainingMs, 84);
    // A session of 60 s of patient time, of which the patient still runs 50 s (less the margin).
    patient->maxSessionSeconds = 60.0f;
    const struct {
        const char* name;
        int32_t remainingMs;
        float target;
        int32_t restored;
        const char* said;
    } cases[] = {
        {"HR", 84, 100.0f, 1, ""},
        {"HR", 50000, 100.0f, 1, ""},
        {"HR", 200000, 100.0f, 0, "Refused value of HR (bookmark): a duration of 200000 ms is outside what the patient still runs 0..50000 ms"},
        {"HR", 84, 1.0e30f, 0, "Refused value of HR (bookmark): 1e+30 is outside its plausible range"},
        // The patient's clock is computed every tick: no ramp, nor a set, moves it; it is refused as
        // the clock it is.
        {"PATIENT_TIME", 84, 1000.0f, 0,
         "Refused value of PATIENT_TIME (bookmark): PATIENT_TIME is a clock or counter the patient advances itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.remainingMs) + " " + std::to_string(c.target));
        PatientRampRecord row = saved;
        std::memset(row.name, 0, sizeof row.name);
        std::memcpy(row.name, c.name, std::strlen(c.name));
        row.snapshot.remainingMs = c.remainingMs;
        row.snapshot.duration = std::max(c.remainingMs, saved.snapshot.duration);
        row.snapshot.target = c.target;
        ORVAArray list{};
        initORVAArrayOf<PatientRampRecord>(&list, 2, 2);
        list.insert(&list, -1, &row);
        LogCapture log;
        EXPECT_EQ(cmpRestoreRamps(patient, &list), c.restored);
        RampSink running;
        EXPECT_EQ(cmpListRamps(patient, RampSink::add, &running), c.restored);
        if (c.restored == 0) {
            EXPECT_EQ(log.count(std::string(c.said)), 1);
        }
        freeORVAArray(&list);
    }
}

TEST(PatientTickPacing, WaitsScaleWithTheSpeedAndABadSpeedCountsAsOne) {
    const struct {
        float speed;
        int32_t scaled, first;
    } cases[] = {
        {1.0f, 12000, 15000},
        {2.0f, 6000, 7500},
        {0.5f, 24000, 30000},
        {0.0f, 12000, 15000},
        {-3.0f, 12000, 15000},
        {std::numeric_limits<float>::quiet_NaN(), 12000, 15000},
        {std::numeric_limits<float>::infinity(), 12000, 15000},
        {1e-30f, 1000000000, 1250000000},
    };
    for (const auto& c : cases) {
        const PatientTickWaits w = cmpTickWaits(12000, c.speed);
        EXPECT_EQ(w.scaledPeriodUs, c.scaled) << c.speed;
        EXPECT_EQ(w.firstWaitUs, c.first) << c.speed;
    }
    EXPECT_EQ(cmpAdvanceElapsedTicks(10, 4, 7), 13);  // a jump of 3 ticks: 36 ms of system time
    EXPECT_EQ(cmpAdvanceElapsedTicks(10, 7, 2), 11);  // a restarted timer counts one tick
}

TEST_F(PatientVariables, TheThreadsExchangeOnTheRunningPhysiologyAndStopPromptly) {
    subscribe("MAP", 0, 12000);
    subscribe("HR", 1, 12000);
    const int32_t hr = indexOf("HR");
    cmpAddVariable(patient, "HR");
    const float target = 100.0f;
    ASSERT_EQ(cmpAddRampEntry(patient, hr, RAMP_LINEAR), 1);
    const RampWrite change{1, 1};
    ASSERT_EQ(cmpStartRamp(patient, hr, target, 240, &change), 0);
    const int32_t before = getORVAEventValue(&patient->dataChange);
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((getORVAEventValue(&patient->dataChange) < before + 30 || storeValue(patient, "HR") != target) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(getORVAEventValue(&patient->dataChange), before + 30);
    EXPECT_EQ(storeValue(patient, "HR"), target);  // the ramp reached its target through the input thread
    EXPECT_GT(storeValue(patient, "PATIENT_SYSTEMTIME"), 0.0f);
    EXPECT_TRUE(std::isfinite(storeValue(patient, "MAP")));
    const auto stopStart = std::chrono::steady_clock::now();
    EXPECT_EQ(cdmDestroyPatient(cdm, id), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(cdmFindPatient(cdm, id), nullptr);
}

}  // namespace

namespace {

TEST_F(PatientVariables, TheDrugStateThreadCopiesPublishedLevelsIntoPatientVariables) {
    // A drug the patient brought: an extra identifier, entered in the manager's variable table
    // and registered with the patient.
    ASSERT_EQ(copyBuiltInIdentifiers(), 0);
    const char drug[1][DATA_IDENTIFIER_NAME_LENGTH] = {"cdmtestlevel"};
    ASSERT_EQ(addCoreServiceIdentifiers(drug, 1), 0);
    const int32_t drugId = findCoreServiceIdentifier("cdmtestlevel")->row->id;
    ASSERT_NE(cdmAddVariables(cdm, &drugId, 1), -1);
    ASSERT_EQ(cmpAddVariable(patient, "cdmtestlevel"), 1);
    // The physiology publishes the drug's effect-site level (value kind 3).
    com_kelmo::model::DrugStateEntry entry{};
    strcpy(entry.name, "cdmtestlevel");
    entry.value[3] = 0.75f;
    writeLockORVARWLock(&physiology->publishedDrugStates.lock);
    physiology->publishedDrugStates.entries.insert(&physiology->publishedDrugStates.entries, -1, &entry);
    writeUnlockORVARWLock(&physiology->publishedDrugStates.lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (storeValue(patient, "cdmtestlevel") != 0.75f && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, "cdmtestlevel", &a), 0.75f);
    EXPECT_EQ(a.flag, 1);  // a normal value write with source tag 0
    EXPECT_EQ(a.tag, 0);
}

}  // namespace

}  // namespace patient_variables_test
