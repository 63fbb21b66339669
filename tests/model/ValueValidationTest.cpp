// Every path by which a value enters a patient refuses what is not a number or carries a change
// flag outside 0..2, clamps what it accepts, and logs each refusal once per identifier and cause.
// Also: a replaced drug list leaves no id pointing at another drug, refused drug doses and
// records, and two stops of one patient at once.
#include "LogCapture.h"
#include "PKTestSupport.h"
#include "PatientDrugs.h"
#include "PatientSnapshot.h"
#include "PhysiologyRanges.h"
#include "PhysiologyTestSupport.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace value_validation_test {

using namespace com_kelmo::model;
using namespace testmodels;
using namespace pktest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class ValueValidation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initLibraryOnce(); }
    void SetUp() override {
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
    }
    void TearDown() override {
        if (patient != nullptr) destroyPatient(patient);
    }
    PatientPhysiology* patient = nullptr;
};

ProfileVariable profileEntry(const char* name, float value, int32_t flag) {
    ProfileVariable v{};
    std::strncpy(v.name, name, sizeof v.name - 1);
    v.value = value;
    v.changeFlag = flag;
    return v;
}

}  // namespace

// Inputs (no meaning for NaN) refuse every non-finite value and keep their previous value.
TEST_F(ValueValidation, NonFiniteInputsAreRefusedAndTheOldValueStays) {
    const struct {
        int32_t index;
        float bad;
    } cases[] = {
        {idx::PEEP, kNaN},  {idx::PEEP, kInf},  {idx::DVO2, -kInf}, {idx::FIN2O, kNaN}, {idx::PINCO2, kInf},
        {idx::FRC, kNaN},   {idx::ITOE, -kInf}, {idx::HBF_VOLUME, kNaN}, {idx::PATIENTWEIGHT, kNaN},
    };
    for (const auto& c : cases) {
        const float before = exchangeOf(patient, c.index);
        EXPECT_EQ(writeOne(patient, codeOf(c.index), c.bad, CHANGE_FORCED), -1) << c.index;
        EXPECT_EQ(exchangeOf(patient, c.index), before) << c.index;
        EXPECT_EQ(flagOf(patient, c.index), CHANGE_NONE) << c.index;
    }
    // All three blocks refuse it.
    uint32_t code = codeOf(idx::PEEP);
    float v = kNaN;
    ValueBatch batch{1, &code, nullptr, &v, nullptr};
    EXPECT_EQ(writePatientValuesAllBlocks(patient, &batch), -1);
    for (DataBlock* b : {&patient->current, &patient->model, &patient->exchange}) {
        EXPECT_TRUE(std::isfinite(loadPatientValue(b->value[idx::PEEP])));
    }
}

// Every refusal is said, naming the identifier by its external name, with its cause; a hundred
// repeats of the same refusal are limited to the lines of one window, the rest counted, and a
// refusal of another identifier or cause is said on its own; the rest of a batch is still written.
TEST_F(ValueValidation, EveryRefusalIsSaidWithinTheLimitAndTheRestIsWritten) {
    LogCapture log;
    uint32_t codes[] = {codeOf(idx::DVO2), codeOf(idx::PEEP), codeOf(idx::FRC)};
    for (int i = 0; i < 100; ++i) {
        float values[] = {kNaN, 5.0f, 2500.0f};
        int32_t flags[] = {CHANGE_CHANGED, CHANGE_CHANGED, 7};
        ValueBatch batch{3, codes, nullptr, values, flags};
        EXPECT_EQ(writePatientValues(patient, &batch), -1);
    }
    EXPECT_EQ(log.count("Refused value of CONSO2 (write): not a finite number"), REFUSAL_LINES_PER_KEY);
    EXPECT_EQ(log.count("Refused value of FRC (write): change flag outside 0..2"), REFUSAL_LINES_PER_KEY);
    EXPECT_EQ(log.count("Refused value of"), 2 * REFUSAL_LINES_PER_KEY);
    EXPECT_EQ(exchangeOf(patient, idx::PEEP), 5.0f);
    EXPECT_EQ(flagOf(patient, idx::FRC), CHANGE_NONE);
    // A new cause on the same identifier is said although that identifier's other cause is held.
    EXPECT_EQ(writeOne(patient, codeOf(idx::DVO2), 1.0f, -1), -1);
    EXPECT_EQ(log.count("Refused value of CONSO2 (write): change flag outside 0..2"), 1);
    // Two different values of one identifier are each said.
    const float peepBefore = exchangeOf(patient, idx::PEEP);
    EXPECT_EQ(writeOne(patient, codeOf(idx::PEEP), 1000.0f, CHANGE_CHANGED), -1);
    EXPECT_EQ(writeOne(patient, codeOf(idx::PEEP), 2000.0f, CHANGE_CHANGED), -1);
    EXPECT_EQ(log.count("Refused value of PEEP (write): 1000 is outside its plausible range 0..50"), 1);
    EXPECT_EQ(log.count("Refused value of PEEP (write): 2000 is outside its plausible range 0..50"), 1);
    EXPECT_EQ(exchangeOf(patient, idx::PEEP), peepBefore);
}

// The limit of refusal lines: per key, REFUSAL_LINES_PER_KEY lines in a window; the rest counted
// and said with the next line let through ("[N more not logged]"), after the window; other keys
// are never held back by one that floods.
TEST(RefusalLineLimit, RepeatsAreCountedAndSaidWithTheNextLineAndOtherKeysPass) {
    RefusalLineLimit limit;
    int64_t held = -1;
    for (int i = 0; i < REFUSAL_LINES_PER_KEY; ++i) {
        ASSERT_TRUE(limit.admit("PEEP", 1000, &held));
        EXPECT_EQ(held, 0);
    }
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(limit.admit("PEEP", 1000 + i, &held));
    EXPECT_TRUE(limit.admit("SF", 1001, &held));  // another key: said
    EXPECT_EQ(held, 0);
    EXPECT_FALSE(limit.admit("PEEP", 1000 + REFUSAL_LINE_WINDOW_MS - 1, &held));
    ASSERT_TRUE(limit.admit("PEEP", 1000 + REFUSAL_LINE_WINDOW_MS, &held));
    EXPECT_EQ(held, 8);  // the 7 and the one at the window's end
    ASSERT_TRUE(limit.admit("PEEP", 1000 + REFUSAL_LINE_WINDOW_MS, &held));
    EXPECT_EQ(held, 0);
    // A clock that went back starts a new window rather than holding lines for ever.
    for (int i = 0; i < REFUSAL_LINES_PER_KEY; ++i) limit.admit("HR", 50000, &held);
    EXPECT_FALSE(limit.admit("HR", 50000, &held));
    EXPECT_TRUE(limit.admit("HR", 10, &held));
    EXPECT_EQ(held, 1);
}

// The line that follows held refusals says how many were not logged.
TEST_F(ValueValidation, ALineAfterHeldRefusalsSaysHowManyWereNotLogged) {
    LogCapture log;
    patient->ownerId.store(0x00010002);
    for (int i = 0; i < REFUSAL_LINES_PER_KEY + 3; ++i) {
        logPatientRefusal(patient, "patient", "test-key", "Refused value of X (instructor)", "why", 0);
    }
    EXPECT_EQ(log.count("Refused value of X (instructor): why; patient 0x00010002"), REFUSAL_LINES_PER_KEY);
    EXPECT_EQ(log.count("more not logged"), 0);
    EXPECT_TRUE(logPatientRefusal(patient, "patient", "test-key", "Refused value of X (instructor)", "why",
                                  REFUSAL_LINE_WINDOW_MS));
    EXPECT_EQ(log.count("Refused value of X (instructor): why; patient 0x00010002 [3 more not logged]"), 1);
}

// Refusals held back are said once their window is over though no later refusal of their key
// comes (the model thread's flush): the last held line, with the count of the others; nothing
// before the window's end, and each said once. A patient's end says what is still held.
TEST_F(ValueValidation, HeldRefusalsAreSaidOnceTheirWindowIsOverWithoutALaterRefusal) {
    LogCapture log;
    patient->ownerId.store(0x00010002);
    for (int i = 0; i < REFUSAL_LINES_PER_KEY + 3; ++i) {
        logPatientRefusal(patient, "patient", "test-key", "Refused value of X (instructor)", "why " + std::to_string(i), 0);
    }
    for (int i = 0; i < REFUSAL_LINES_PER_KEY; ++i)
        EXPECT_TRUE(logPatientRefusal(patient, "patient-drugs", "other-key", "Refused dose of Y", "why", 0));
    EXPECT_FALSE(logPatientRefusal(patient, "patient-drugs", "other-key", "Refused dose of Y", "why", 0));
    flushPatientRefusals(patient, REFUSAL_LINE_WINDOW_MS - 1);
    EXPECT_EQ(log.count("more not logged"), 0);
    EXPECT_EQ(log.count("Refused dose of Y: why; patient 0x00010002"), REFUSAL_LINES_PER_KEY);
    flushPatientRefusals(patient, REFUSAL_LINE_WINDOW_MS);
    EXPECT_EQ(log.count("Refused value of X (instructor): why " + std::to_string(REFUSAL_LINES_PER_KEY + 2) +
                        "; patient 0x00010002 [2 more not logged]"),
              1);
    // One held refusal is its own line, with no count.
    EXPECT_EQ(log.count("Refused dose of Y: why; patient 0x00010002"), REFUSAL_LINES_PER_KEY + 1);
    flushPatientRefusals(patient, 5 * REFUSAL_LINE_WINDOW_MS);
    EXPECT_EQ(log.count("more not logged"), 1);
    // The flushed line opened the key's next window: its next refusal is said as usual.
    EXPECT_TRUE(logPatientRefusal(patient, "patient", "test-key", "Refused value of X (instructor)", "again",
                                  REFUSAL_LINE_WINDOW_MS + 1));
    // Held when the patient ends: said by the end, whatever its window.
    for (int i = 0; i < REFUSAL_LINES_PER_KEY; ++i)
        logPatientRefusal(patient, "patient", "end-key", "Refused value of Z (write)", "why", 100);
    EXPECT_FALSE(logPatientRefusal(patient, "patient", "end-key", "Refused value of Z (write)", "held", 100));
    EXPECT_FALSE(logPatientRefusal(patient, "patient", "end-key", "Refused value of Z (write)", "held", 100));
    destroyPatient(patient);
    patient = nullptr;
    EXPECT_EQ(log.count("Refused value of Z (write): held; patient 0x00010002 [1 more not logged]"), 1);
}

// NaN keeps its meaning of "no override" on the model outputs an instructor overrides: it ends
// the override (flag cleared) rather than being stored; infinities are refused there too, and
// finite values are still clamped.
TEST_F(ValueValidation, NaNOnAnOverriddenOutputEndsTheOverride) {
    ASSERT_EQ(writeOne(patient, codeOf(idx::HR), 300.0f, CHANGE_FORCED), 0);
    EXPECT_EQ(exchangeOf(patient, idx::HR), 220.0f);  // clamped to the type-0 limit
    EXPECT_EQ(flagOf(patient, idx::HR), CHANGE_FORCED);
    EXPECT_EQ(writeOne(patient, codeOf(idx::HR), kNaN, CHANGE_FORCED), 0);
    EXPECT_EQ(flagOf(patient, idx::HR), CHANGE_NONE);
    EXPECT_TRUE(std::isfinite(exchangeOf(patient, idx::HR)));
    ASSERT_EQ(writeOne(patient, codeOf(idx::SBP), 90.0f, CHANGE_FORCED), 0);
    EXPECT_EQ(writeOne(patient, codeOf(idx::SBP), kInf, CHANGE_FORCED), -1);
    EXPECT_EQ(exchangeOf(patient, idx::SBP), 90.0f);
    EXPECT_EQ(flagOf(patient, idx::SBP), CHANGE_FORCED);
}

TEST_F(ValueValidation, ProfileValuesAreCheckedClampedAndBadFlagsRefused) {
    ORVAArray profile{};
    ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&profile, 8, 8), 0);
    const ProfileVariable entries[] = {
        profileEntry("PEEP", kNaN, 2),  profileEntry("HR", 300.0f, 2),  profileEntry("FRC", 2000.0f, 7),
        profileEntry("CONSO2", kInf, 0), profileEntry("RR", 12.0f, 1),
    };
    for (const ProfileVariable& e : entries) profile.insert(&profile, -1, &e);
    LogCapture log;
    PatientPhysiology* p = createPatientFromValues(0, &profile);
    ASSERT_NE(p, nullptr);
    const float* defaults = getDefaultValues();
    for (DataBlock* b : {&p->current, &p->model, &p->exchange}) {
        EXPECT_EQ(loadPatientValue(b->value[idx::PEEP]), defaults[idx::PEEP]);
        EXPECT_EQ(loadPatientValue(b->value[idx::HR]), 220.0f);
        EXPECT_EQ(loadPatientValue(b->value[idx::FRC]), defaults[idx::FRC]);
        EXPECT_EQ(loadPatientValue(b->value[idx::DVO2]), defaults[idx::DVO2]);
        EXPECT_EQ(loadPatientValue(b->value[idx::FN]), 12.0f);
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) EXPECT_TRUE(std::isfinite(loadPatientValue(b->value[i])));
    }
    EXPECT_EQ(flagOf(p, idx::PEEP), 0);
    EXPECT_EQ(flagOf(p, idx::FRC), 0);
    EXPECT_EQ(flagOf(p, idx::HR), 2);
    EXPECT_EQ(log.count("(profile): not a finite number"), 2);
    EXPECT_EQ(log.count("Refused value of FRC (profile): change flag outside 0..2"), 1);
    destroyPatient(p);
    freeORVAArray(&profile);
}

// Every writable parameter (no model computes it) that a patient type clamps, found from the
// identifier tables: its range is the part of its plausible range that the clamp leaves alone, so
// a value just past a clamp edge is refused naming that range (never taken and silently clamped),
// and a value at an edge is taken and read back as written, for every patient type.
TEST_F(ValueValidation, AParameterTheClampWouldMoveIsRefusedWithTheRangeItCanTake) {
    std::set<std::string> clamped;
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) {
        PatientPhysiology* p = type == 0 ? patient : createPatientWithDefaults(type);
        ASSERT_NE(p, nullptr);
        for (int32_t index = 0; index < IDENTIFIER_SLOT_COUNT; ++index) {
            const DataIdentifier* row = getPatientIdentifier(type, index);
            const IdentifierCode code = getIdentifierBlockCode(index);
            if (row == nullptr || row->clampFlags == 0 || code == NO_IDENTIFIER_CODE || (code >> 16) < 48) continue;
            const std::string name = row->binding->name;
            VariableRange entry{};
            if (!findVariableRange(name.c_str(), &entry) || entry.what != VariableClass::IDENTIFIER) continue;
            clamped.insert(name);
            SCOPED_TRACE(name + " type " + std::to_string(type));
            const IdentifierRange* r = getIdentifierRange(index);
            ASSERT_NE(r, nullptr);
            // Within the clamp limits (nothing taken is clamped) and within what a profile could hold.
            const bool min = (row->clampFlags & IDENTIFIER_CLAMP_MIN) != 0;
            const bool max = (row->clampFlags & IDENTIFIER_CLAMP_MAX) != 0;
            if (min) {
                EXPECT_GE(r->min, row->min);
            }
            if (max) {
                EXPECT_LE(r->max, row->max);
            }
            EXPECT_LE(r->min, r->max);
            EXPECT_GE(r->min, r->storedMin);
            EXPECT_LE(r->max, r->storedMax);
            EXPECT_EQ(entry.min, r->min);
            EXPECT_EQ(entry.max, r->max);
            const std::string range = exactNumberText(r->min) + ".." + exactNumberText(r->max);
            std::vector<float> outside = {std::nextafter(r->min, -FLT_MAX), std::nextafter(r->max, FLT_MAX)};
            if (min) outside.push_back(std::nextafter(row->min, -FLT_MAX));
            if (max) outside.push_back(std::nextafter(row->max, FLT_MAX));
            for (float v : outside) {
                SCOPED_TRACE(exactNumberText(v));
                LogCapture log;
                const float before = exchangeOf(p, index);
                EXPECT_FALSE(isVariableValueInRange(entry, v));
                EXPECT_EQ(writeOne(p, codeOf(index), v, CHANGE_CHANGED), -1);
                EXPECT_EQ(log.count("Refused value of " + name + " (write): " + exactNumberText(v) +
                                    " is outside its plausible range " + range),
                          1);
                EXPECT_EQ(exchangeOf(p, index), before);
            }
            for (float v : {r->min, r->max}) {
                EXPECT_TRUE(isVariableValueInRange(entry, v)) << v;
                EXPECT_EQ(writeOne(p, codeOf(index), v, CHANGE_CHANGED), 0) << v;
                EXPECT_EQ(exchangeOf(p, index), v);
                EXPECT_EQ(clampIdentifierValue(type, index, v), v);
            }
        }
        if (p != patient) destroyPatient(p);
    }
    // The table the finding named is among them.
    for (const char* name : {"SACOMPLIANCE_FACTOR", "PACOMPLIANCE_FACTOR", "LEFT_BR_RES_FACTOR", "RIGHT_BR_RES_FACTOR"}) {
        EXPECT_EQ(clamped.count(name), 1u) << name;
    }
}

// A stored profile may hold a value its parameter's range no longer takes (below a clamp limit,
// or above the range where the clamp limit lay far beyond it): it still opens, the value brought
// into the range and said in a WARNING; a value outside what a profile could ever hold is still
// refused.
TEST_F(ValueValidation, AStoredProfileValueOutsideTheClampLimitsOpensClampedAndIsSaid) {
    ORVAArray profile{};
    ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&profile, 4, 4), 0);
    const ProfileVariable entries[] = {
        profileEntry("LEFT_BR_RES_FACTOR", 0.25f, 0), profileEntry("RIGHT_BR_RES_FACTOR", 50.0f, 1),
        profileEntry("SACOMPLIANCE_FACTOR", 7.0f, 1), profileEntry("PACOMPLIANCE_FACTOR", 1.0e30f, 1)};
    for (const ProfileVariable& e : entries) profile.insert(&profile, -1, &e);
    LogCapture log;
    PatientPhysiology* p = createPatientFromValues(0, &profile);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(exchangeOf(p, idx::FRBL), 0.3f);
    EXPECT_EQ(exchangeOf(p, idx::FRBR), 10.0f);
    EXPECT_EQ(exchangeOf(p, idx::FCSYSART), 5.0f);
    EXPECT_EQ(exchangeOf(p, idx::FCPULART), getDefaultValues()[idx::FCPULART]);
    EXPECT_EQ(log.count("Clamped stored value of LEFT_BR_RES_FACTOR (profile): 0.25 is outside its range 0.3..10; "
                        "opened as 0.3"),
              1);
    EXPECT_EQ(log.count("Clamped stored value of RIGHT_BR_RES_FACTOR (profile): 50 is outside its range 0.3..10; "
                        "opened as 10"),
              1);
    EXPECT_EQ(log.count("Clamped stored value of SACOMPLIANCE_FACTOR (profile): 7 is outside its range 0.5..5; "
                        "opened as 5"),
              1);
    EXPECT_EQ(log.count("Refused value of PACOMPLIANCE_FACTOR (profile): 1e+30 is outside its plausible range 0.2..5"),
              1);
    destroyPatient(p);
    freeORVAArray(&profile);
}

// A snapshot with a value that is not finite, a flag outside 0..2 or taken from another patient
// type is refused whole; the patient keeps its values and is not re-initialised.
TEST_F(ValueValidation, FaultySnapshotsAreRefusedWhole) {
    ASSERT_EQ(writeOne(patient, codeOf(idx::PEEP), 4.0f, CHANGE_FORCED), 0);
    const struct {
        const char* what;
        int32_t type;
        int32_t index;
        float value;
        int32_t flag;
    } cases[] = {
        {"NaN value", 0, idx::PAPO2, kNaN, 0},
        {"infinite value", 0, idx::VAL, -kInf, 0},
        {"flag 7", 0, idx::PEEP, 3.0f, 7},
        {"another type", 2, idx::PEEP, 3.0f, 2},
    };
    for (const auto& c : cases) {
        auto* snapshot = new PatientSnapshot{};
        initORVAArrayOf<PKDrugState>(&snapshot->drugStates, 1, 1);
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) snapshot->values[i] = loadPatientValue(patient->current.value[i]);
        snapshot->patientType = c.type;
        snapshot->values[c.index] = c.value;
        snapshot->flags[c.index] = c.flag;
        LogCapture log;
        EXPECT_EQ(restorePatientSnapshot(patient, snapshot), -1) << c.what;
        EXPECT_EQ(log.count("Refused snapshot"), 1) << c.what;
        EXPECT_EQ(patient->reinitialise.load(), 0) << c.what;
        EXPECT_EQ(exchangeOf(patient, idx::PEEP), 4.0f) << c.what;
        EXPECT_EQ(flagOf(patient, idx::PEEP), CHANGE_FORCED) << c.what;
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
            ASSERT_TRUE(std::isfinite(loadPatientValue(patient->model.value[i]))) << c.what << " " << i;
        }
        freePatientSnapshot(snapshot);
    }
}

TEST_F(ValueValidation, DrugDosesAndRecordsThatCannotBeSimulatedAreRefused) {
    PKPatient p({slowDrug("Alpha")});
    ASSERT_NE(p.patient, nullptr);
    p.patient->ownerId.store(0x00010004);
    LogCapture log;
    for (float dose : {kNaN, kInf, -kInf, -1.0f}) {
        for (int32_t kind : {DRUG_BOLUS, DRUG_INFUSION_PER_KG, DRUG_INFUSION, DRUG_BOLUS_PER_KG}) {
            EXPECT_EQ(administerDrugByName(p.patient, "Alpha", kind, dose), -1) << dose << " kind " << kind;
        }
    }
    // Every refused dose is said, naming the patient, within the drug's limit of lines.
    EXPECT_EQ(log.count("Refused dose of Alpha"), REFUSAL_LINES_PER_KEY);
    EXPECT_EQ(log.count("Refused dose of Alpha: nan is not a finite number from 0 to 1e+06; patient 0x00010004"), 4);
    EXPECT_EQ(log.count("Refused dose of Alpha: inf is not a finite number from 0 to 1e+06; patient 0x00010004"), 1);
    EXPECT_EQ(log.count("Refused dose of Alpha: -1 "), 0);  // held back by the limit
    EXPECT_EQ(administerDrugByName(p.patient, "Alpha", DRUG_BOLUS, 70.0f), 0);
    p.step(5);
    EXPECT_TRUE(std::isfinite(p.level("Alpha", 1)));

    DrugRecord negative = slowDrug("Negative");
    negative.volume = -12.5f;
    DrugRecord good = slowDrug("Good");
    DrugRecord records[] = {negative, good};
    EXPECT_EQ(addPatientDrugs(p.patient, records, 2), 0);
    EXPECT_EQ(log.count("Drug Negative refused: its volume is not above 0"), 1);
    DrugId id = 0;
    EXPECT_EQ(findPatientDrugId(p.patient, "Negative", &id), -1);
    EXPECT_EQ(findPatientDrugId(p.patient, "Good", &id), 0);
}

// A value given a drug variable (named as a drug of the patient) passes the
// bounds of a dose of it: finite, from 0 to MAX_DRUG_DOSE. Each refusal is a WARNING (within the
// limit of lines) that names the drug, the path, the value and the patient as the tools write it. A name that is no
// drug of the patient is not judged here.
TEST_F(ValueValidation, DrugVariableValuesPassTheBoundsOfADose) {
    PKPatient p({slowDrug("Alpha")});
    ASSERT_NE(p.patient, nullptr);
    p.patient->ownerId.store(0x00010003);
    LogCapture log;
    const struct {
        const char* name;
        float value;
        int expected;
    } cases[] = {
        {"Alpha", 1.0e30f, -1}, {"Alpha", -1.0f, -1},         {"Alpha", kInf, -1},
        {"Alpha", kNaN, -1},    {"Alpha", -kInf, -1},         {"Alpha", MAX_DRUG_DOSE * 1.01f, -1},
        {"Alpha", 0.0f, 0},     {"Alpha", MAX_DRUG_DOSE, 0},  {"Alpha", 2.5f, 0},
        {"NoSuchDrug", 1.0e30f, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkDrugVariableValue(p.patient, c.name, c.value, "instructor"), c.expected)
            << c.name << " " << c.value;
    }
    EXPECT_EQ(log.count("Refused value of Alpha (instructor): 1e+30 is outside its plausible range 0..1e+06; "
                        "patient 0x00010003"),
              1);
    EXPECT_EQ(log.count("Refused value of Alpha (instructor): -1 is outside its plausible range 0..1e+06; "
                        "patient 0x00010003"),
              1);
    EXPECT_EQ(log.count("Refused value of"), REFUSAL_LINES_PER_KEY);  // every value, within the limit
}

// Replacing the custom list: every id in the index names a record of its own name, and a drug of
// the old list only is gone (not given as whatever drug now sits at its old position).
TEST_F(ValueValidation, ReplacingACustomListKeepsEveryIdOnItsOwnDrug) {
    PKPatient p({slowDrug("Alpha")});
    ASSERT_NE(p.patient, nullptr);
    TestDrugSet first({slowDrug("Xdrug"), fastDrug("Ydrug"), slowDrug("Wdrug")});
    TestDrugSet second({fastDrug("Zdrug"), slowDrug("Wdrug")});
    ASSERT_EQ(setPatientDrugSet(p.patient, DRUG_SET_CUSTOM, &first.set), 0);
    ASSERT_EQ(administerDrugByName(p.patient, "Xdrug", DRUG_BOLUS, 70.0f), 0);
    p.step(3);
    ASSERT_GT(p.level("Xdrug", 1), 0.0f);
    ASSERT_EQ(setPatientDrugSet(p.patient, DRUG_SET_CUSTOM, &second.set), 0);

    auto checkIndex = [&] {
        ORVAArray list{};
        initORVAArrayOf<DrugIndexEntry>(&list, 8, 8);
        ASSERT_EQ(listPatientDrugs(p.patient, &list), 0);
        std::set<std::string> names;
        for (int32_t i = 0; i < list.count; ++i) {
            auto* e = orvaArrayAt<DrugIndexEntry>(&list, i);
            DrugRecord* r = getPatientDrugRecord(p.patient, e->id);
            ASSERT_NE(r, nullptr) << e->name;
            EXPECT_STREQ(r->name, e->name);
            names.insert(e->name);
        }
        EXPECT_EQ(names, (std::set<std::string>{"Alpha", "Wdrug", "Zdrug"}));
        freeORVAArray(&list);
    };
    checkIndex();
    EXPECT_EQ(administerDrugByName(p.patient, "Xdrug", DRUG_BOLUS, 70.0f), -1);
    EXPECT_EQ(administerDrugByName(p.patient, "Ydrug", DRUG_BOLUS, 70.0f), -1);
    DrugRecord r{};
    ASSERT_EQ(getDrugRecordByName(p.patient, "Wdrug", &r), 0);
    EXPECT_STREQ(r.name, "Wdrug");
    // The PK state of the dropped drug no longer resolves to any record: Zdrug is not fed by it.
    float level = 0.0f;
    EXPECT_EQ(readPatientDrugState(p.patient, "Xdrug", 1, &level), -1);
    p.step(3);
    EXPECT_EQ(readPatientDrugState(p.patient, "Zdrug", 1, &level), -1);  // never given
    ASSERT_EQ(administerDrugByName(p.patient, "Zdrug", DRUG_BOLUS, 70.0f), 0);
    p.step(1);
    EXPECT_EQ(readPatientDrugState(p.patient, "Zdrug", 1, &level), 0);
    // And back: the first list again.
    ASSERT_EQ(setPatientDrugSet(p.patient, DRUG_SET_CUSTOM, &first.set), 0);
    ASSERT_EQ(getDrugRecordByName(p.patient, "Ydrug", &r), 0);
    EXPECT_STREQ(r.name, "Ydrug");
    EXPECT_EQ(getDrugRecordByName(p.patient, "Zdrug", &r), -1);
}

TEST_F(ValueValidation, TwoStopsAtOnceJoinTheThreadsOnce) {
    for (int round = 0; round < 5; ++round) {
        PatientPhysiology* p = createPatientWithDefaults(0);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(startPatient(p), 0);
        LogCapture log;
        int results[2] = {-1, -1};
        std::thread a([&] { results[0] = stopPatient(p); });
        std::thread b([&] { results[1] = stopPatient(p); });
        a.join();
        b.join();
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        EXPECT_EQ(log.count("Patient stopped"), 1);
        EXPECT_EQ(p->modelThread, nullptr);
        EXPECT_EQ(p->syncThread, nullptr);
        EXPECT_EQ(p->schedulerThread, nullptr);
        EXPECT_EQ(destroyPatient(p), 0);
    }
}

// The reflex parameters from the database are checked value by value.
TEST_F(ValueValidation, ReflexParametersAreCheckedOneByOne) {
    std::vector<float> reflex(57);
    for (size_t k = 0; k < reflex.size(); ++k) reflex[k] = 1.0f + static_cast<float>(k);
    reflex[3] = kNaN;
    reflex[10] = -kInf;
    const float keptA = exchangeOf(patient, idx::CE_HR0 + 3);
    const float keptB = exchangeOf(patient, idx::CE_HR0 + 10);
    LogCapture log;
    EXPECT_EQ(setPatientReflexParameters(patient, reflex.data()), -1);
    for (DataBlock* b : {&patient->current, &patient->model, &patient->exchange}) {
        EXPECT_EQ(loadPatientValue(b->value[idx::CE_HR0]), 1.0f);
        EXPECT_EQ(loadPatientValue(b->value[idx::CE_HR0 + 3]), keptA);
        EXPECT_EQ(loadPatientValue(b->value[idx::CE_HR0 + 10]), keptB);
        EXPECT_EQ(loadPatientValue(b->value[idx::CE_STHD_MAX]), 57.0f);
    }
    EXPECT_EQ(log.count("(reflex parameters): not a finite number"), 2);
}

}  // namespace value_validation_test

namespace value_validation_test {

// Every number a refusal line prints reads back as the very value: the ends of every range the
// program holds (identifiers and the variable table) and their float neighbours just outside,
// which a six-digit text would print as the end itself; and a dose just above the limit is named
// as given, not as the limit.
TEST_F(ValueValidation, EveryNumberARefusalPrintsReadsBackAsTheValueItNames) {
    std::vector<float> values = {MAX_DRUG_DOSE, 1000001.0f, 0.1f, 1e30f, -5.0f, 37.2f, -99999.0f};
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) {
        const IdentifierRange* r = getIdentifierRange(i);
        if (r == nullptr) continue;
        for (float end : {r->min, r->max}) values.push_back(end);
        values.push_back(std::nextafter(r->max, kInf));
        values.push_back(std::nextafter(r->min, -kInf));
    }
    for (const VariableRangeRow& row : variableRangeRows()) {
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(row.name, &r)) << row.name;
        values.push_back(std::nextafter(r.max, kInf));
        values.push_back(std::nextafter(r.min, -kInf));
    }
    ASSERT_GT(values.size(), 1000u) << "the range tables were not read";
    for (float v : values) {
        if (!std::isfinite(v)) continue;
        const std::string text = exactNumberText(v);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    }
    // As the lines always wrote them where six digits are exact.
    EXPECT_EQ(exactNumberText(100000.0f), "100000");
    EXPECT_EQ(exactNumberText(MAX_DRUG_DOSE), "1e+06");
    EXPECT_EQ(exactNumberText(0.0999f), "0.0999");
    EXPECT_EQ(exactNumberText(1000001.0f), "1000001");
    // Subnormals hold fewer digits than six: their shortest text, not the binary value's tail.
    for (const auto& [v, text] : std::vector<std::pair<float, std::string>>{
             {1e-40f, "1e-40"}, {-1e-40f, "-1e-40"}, {1.5e-40f, "1.5e-40"},
             {std::numeric_limits<float>::denorm_min(), "1e-45"}, {1.17549e-38f, "1.17549e-38"}}) {
        EXPECT_EQ(exactNumberText(v), text);
    }
    EXPECT_EQ(exactNumberText(kNaN), "nan");
    EXPECT_EQ(exactNumberText(-kInf), "-inf");

    PKPatient p({slowDrug("Alpha")});
    ASSERT_NE(p.patient, nullptr);
    LogCapture log;
    EXPECT_EQ(administerDrugByName(p.patient, "Alpha", DRUG_BOLUS, 1000001.0f), -1);
    EXPECT_EQ(log.count("Refused dose of Alpha: 1000001 is not a finite number from 0 to 1e+06"), 1);
}

}  // namespace value_validation_test

namespace value_validation_test {

// A refusal said while a request's path names who asked ends with that asker (the innermost of
// nested scopes: a training case opening its profile names the profile), and one said with no
// asker known (a model tick) names nobody.
TEST_F(ValueValidation, ARefusalNamesWhoAskedWhereThePathKnowsIt) {
    patient->ownerId.store(0x00010007);
    const struct {
        std::vector<std::string> scopes;  // outermost first
        std::string said;                 // the line's end
    } cases[] = {
        {{}, "; patient 0x00010007"},
        {{"application 0x03000004"}, "; patient 0x00010007; asked for by application 0x03000004"},
        {{"training case 3", "profile 12"}, "; patient 0x00010007; asked for by profile 12"},
    };
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::unique_ptr<RefusalAskerScope>> open;
        for (const std::string& s : c.scopes) open.push_back(std::make_unique<RefusalAskerScope>(s));
        LogCapture log;
        const std::string key = "case " + std::to_string(n++);
        ASSERT_TRUE(logPatientRefusal(patient, "patient", key, "Refused value of X (" + key + ")", "why"));
        EXPECT_EQ(log.count("Refused value of X (" + key + "): why" + c.said), 1);
        EXPECT_EQ(log.count("asked for by"), c.scopes.empty() ? 0 : 1);
        while (!open.empty()) open.pop_back();  // innermost first, as blocks end
    }
    EXPECT_EQ(RefusalAskerScope::current(), nullptr) << "a scope outlived its block";
}

}  // namespace value_validation_test
