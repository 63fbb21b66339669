// The PK model driven tick by tick through its phase A step: doses, per-weight conversion,
// the effect-site delay, infusion plateaus, the drug-effect sums and the inhaled agents.
#include "PKTestSupport.h"

#include "IdentifierIndex.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pktest;
namespace idx = com_kelmo::model::idx;

namespace {

// Drives one patient's PK model by hand, with no threads or timers, and checks the numbers it
// produces. Tests build a PKPatient from normalised drug records, give or restore drugs through
// the patient-level calls, advance with step(), which runs phase A once per 120 ms tick, and read
// the results. Results come from the raw PKState, from the published level by kind, or from the
// exchange block where the drug effects are summed. The order matters: a weight written after
// construction is pulled into the model before a dose is given, and a new dose shows in the
// published levels only from the second step.
class PKModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testmodels::initLibraryOnce(); }
};

// The uid passed in is 7, so a type of 11 cannot be an echo of it. The two numbers of the spec
// come back as sub-steps per tick (1) and execution group (2). The caller owns the model and
// deletes it.
TEST_F(PKModelTest, FactoryEntryIsTypeElevenNamedPK) {
    BaseModel* m = createPKModel(7, ModelExecutionSpec{1, 2});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getType(), 11);
    EXPECT_STREQ(m->getName(), "PK");
    EXPECT_EQ(m->getPeriodMs(), 120);
    EXPECT_EQ(m->getSubStepsPerTick(), 1);
    EXPECT_EQ(m->getExecutionGroupUid(), 2);
    delete m;
}

// Dose, kind and weight -> what each compartment or the rate holds afterwards.
TEST_F(PKModelTest, DosesAreConvertedByWeightForKindsZeroAndTwoOnly) {
    struct Case {
        float weight;
        int32_t kind;
        float dose;
        float compartments;
        float rate;
    };
    const Case cases[] = {
        {70.0f, DRUG_BOLUS, 70.0f, 1.0f, 0.0f},         // 70 mg for 70 kg
        {70.0f, DRUG_BOLUS_PER_KG, 1.0f, 1.0f, 0.0f},   // 1 mg/kg
        {50.0f, DRUG_BOLUS, 100.0f, 2.0f, 0.0f},
        {80.0f, DRUG_INFUSION, 40.0f, 0.0f, 0.5f},      // 40 mg/min for 80 kg
        {80.0f, DRUG_INFUSION_PER_KG, 0.3f, 0.0f, 0.3f},
    };
    // Each case builds its own patient, so no amount or rate carries over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " dose " << c.dose << " weight " << c.weight);
        PKPatient p({slowDrug("Testamine")});
        p.setAllBlocks(idx::PATIENTWEIGHT, c.weight);
        // Doses are divided by the weight the model last pulled in, so the new weight has to be
        // pulled before the dose. With a stale 70 kg, the 100 mg case would give 1.43 instead of
        // 2.
        p.pk()->pullPhaseAInputs();
        ASSERT_EQ(administerDrugByName(p.patient, "Testamine", c.kind, c.dose), 0);
        PKState* s = p.state("Testamine");
        ASSERT_NE(s, nullptr);
        // A bolus puts the full per-kg amount into each of the three compartments. The shares a1,
        // a2 and the remainder weigh them only when plasma is formed, so 0.6 + 0.3 + 0.1 of a unit
        // bolus gives 1/volume.
        EXPECT_FLOAT_EQ(s->c1, c.compartments);
        EXPECT_FLOAT_EQ(s->c2, c.compartments);
        EXPECT_FLOAT_EQ(s->c3, c.compartments);
        EXPECT_FLOAT_EQ(s->rate, c.rate);
    }
}

TEST_F(PKModelTest, ABolusRaisesPlasmaThenEffectSiteAndBothDecay) {
    PKPatient p({slowDrug("Testamine")});
    ASSERT_EQ(administerDrugByName(p.patient, "Testamine", DRUG_BOLUS, 70.0f), 0);
    int plasmaPeakAt = -1, effectPeakAt = -1;
    float plasmaPeak = 0.0f, effectPeak = 0.0f, normalisedPeak = 0.0f;
    // At 120 ms a tick, 5000 ticks make 600 s.
    const int ticks = 5000;  // 10 minutes
    for (int t = 0; t < ticks; ++t) {
        p.step();
        // Kind 1 reads the plasma level, kind 0 the effect site and kind 3 the normalised effect
        // site. The first carries the record's unit scale of 1000, which the raw PKState does not.
        float plasma = p.level("Testamine", 1);
        float effect = p.level("Testamine", 0);
        ASSERT_TRUE(std::isfinite(plasma) && std::isfinite(effect)) << "tick " << t;
        if (plasma > plasmaPeak) { plasmaPeak = plasma; plasmaPeakAt = t; }
        if (effect > effectPeak) { effectPeak = effect; effectPeakAt = t; }
        normalisedPeak = std::max(normalisedPeak, p.level("Testamine", 3));
    }
    // Plasma peaks at once (the first published level after the dose); the effect site later.
    EXPECT_EQ(plasmaPeakAt, 1);
    EXPECT_NEAR(plasmaPeak, 1000.0f / 12.5f, 0.5f);  // unit bolus: 1/volume, times the unit scale
    // 100 ticks are 12 s, so the effect site must trail the plasma by clearly more than the
    // one-tick delay of publishing.
    EXPECT_GT(effectPeakAt, plasmaPeakAt + 100);
    EXPECT_LT(effectPeak, plasmaPeak);
    // A unit bolus reaches a normalised effect-site level of 1 at its peak.
    EXPECT_NEAR(normalisedPeak, 1.0f, 1e-3f);
    // After 10 min the terms left are about 0.6*e^-5 + 0.3*e^-0.5 + 0.1*e^-0.05 = 0.28 of the
    // peak, well under half. The effect site lags behind, hence its looser bound of 0.8.
    EXPECT_LT(p.level("Testamine", 1), 0.5f * plasmaPeak);
    EXPECT_LT(p.level("Testamine", 0), 0.8f * effectPeak);
}

TEST_F(PKModelTest, AnInfusionReachesItsPlateauAndDecaysWhenStopped) {
    PKPatient p({fastDrug("Quickol")});
    ASSERT_EQ(administerDrugByName(p.patient, "Quickol", DRUG_INFUSION, 70.0f), 0);  // 1 per kg per min
    p.step(15000);  // 30 min: fifteen times the slowest time constant
    // Under a constant rate each compartment settles at rate / k, here 0.5, 1 and 2. Weighted by
    // 0.5, 0.3 and 0.2 that is 0.25 + 0.3 + 0.4 = 0.95, and divided by the volume of 10 it gives a
    // plateau of 0.095.
    const float plateau = 1.0f * (0.5f / 2.0f + 0.3f / 1.0f + 0.2f / 0.5f) / 10.0f;
    PKState* s = p.state("Quickol");
    EXPECT_NEAR(s->plasma, plateau, 1e-3f * plateau);
    p.step(500);
    EXPECT_NEAR(s->plasma, plateau, 1e-3f * plateau);  // it stays there
    EXPECT_NEAR(s->effect, plateau, 1e-3f * plateau);  // the effect site follows

    // An infusion of dose 0 is accepted and is the way to stop one: it sets the rate to 0 and
    // leaves the amounts to decay. After 2 min about a fifth of the plateau remains.
    ASSERT_EQ(administerDrugByName(p.patient, "Quickol", DRUG_INFUSION, 0.0f), 0);
    EXPECT_EQ(s->rate, 0.0f);
    p.step(1000);  // 2 min
    EXPECT_LT(s->plasma, 0.5f * plateau);
    EXPECT_GT(s->plasma, 0.0f);
}

TEST_F(PKModelTest, AZeroWeightRefusesBolusAndInfusionAfterTheLogLine) {
    PKPatient p({slowDrug("Testamine")});
    // No write takes a weight of 0 (it lies outside the weight's plausible range): the PK model
    // must cope all the same when its input reads 0.
    p.setAllBlocks(idx::PATIENTWEIGHT, 0.0f);
    EXPECT_EQ(loadPatientValue(p.patient->model.value[idx::PATIENTWEIGHT]), 70.0f);
    for (DataBlock* b : {&p.patient->current, &p.patient->model, &p.patient->exchange}) {
        storePatientValue(b->value[idx::PATIENTWEIGHT], 0.0f);
    }
    // Without this pull the model would go on dosing with the weight it read earlier, and the
    // doses below would not be refused.
    p.pk()->pullPhaseAInputs();
    LogCapture log;
    EXPECT_EQ(administerDrugByName(p.patient, "Testamine", DRUG_BOLUS, 5.0f), -1);
    EXPECT_TRUE(log.contains("Drug administration: bolus of Testamine dose 5"));
    EXPECT_EQ(administerDrugByName(p.patient, "Testamine", DRUG_INFUSION, 5.0f), -1);
    EXPECT_TRUE(log.contains("Drug administration: infusion of Testamine dose 5"));
    // The per-kg kinds need no weight.
    EXPECT_EQ(administerDrugByName(p.patient, "Testamine", DRUG_BOLUS_PER_KG, 2.0f), 0);
    EXPECT_TRUE(log.contains("Drug administration: bolus/kg of Testamine dose 2"));
    // Exactly 2 shows that the refused bolus of 5 left nothing in the compartment.
    EXPECT_FLOAT_EQ(p.state("Testamine")->c1, 2.0f);
}

// Both ways in are tried, by name and by model slot with a drug index. A refused call must also
// leave no trace, neither an entry in the live list nor a state that findDrug can return.
TEST_F(PKModelTest, KindsOutsideTheFourAreRefused) {
    PKPatient p({slowDrug("Testamine")});
    for (int32_t kind : {-1, 4, 7}) {
        EXPECT_EQ(administerDrugByName(p.patient, "Testamine", kind, 1.0f), -1) << kind;
        EXPECT_EQ(administerDrug(p.slot(), 0, kind, 1.0f), -1) << kind;
    }
    EXPECT_EQ(p.patient->liveDrugStates.entries.count, 0);  // no drug was started
    EXPECT_EQ(p.pk()->findDrug("Testamine"), nullptr);
    EXPECT_EQ(administerDrugByName(p.patient, "Testamine", DRUG_BOLUS, -1.0f), -1);  // negative dose
    EXPECT_EQ(administerDrugByName(p.patient, "Unknownium", DRUG_BOLUS, 1.0f), -1);
}

TEST_F(PKModelTest, TwoDrugsSumIntoTheBaselineAndADrugBelowThresholdAddsNothing) {
    DrugRecord a = slowDrug("Alpha"), b = slowDrug("Beta"), c = slowDrug("Gamma");
    for (DrugRecord* r : {&a, &b}) {
        r->effect[0] = 1.0f;
        r->potencyCR = 2.0f;
        r->threshold = 0.0f;
        r->ceiling = 10.0f;
    }
    // Gamma has large factors but its normalised level of 0.5 lies under its threshold of 1. If
    // the threshold were ignored, it would add 50 to both the baseline and the potency sums.
    c.effect[0] = 100.0f;
    c.potencyCR = 100.0f;
    c.potencyResp = 100.0f;
    c.threshold = 1.0f;
    PKPatient p({a, b, c});
    // Effect-site levels whose normalised values are 0.5, 20 and 0.5.
    const std::pair<const char*, float> levels[] = {{"Alpha", 0.5f}, {"Beta", 20.0f}, {"Gamma", 0.5f}};
    for (auto [name, level] : levels) {
        DrugRecord r{};
        ASSERT_EQ(getDrugRecordByName(p.patient, name, &r), 0);
        PKDrugState saved{};
        // The record is read back from the patient because only the set's copy was normalised,
        // while a, b and c were not. Dividing by effectScale gives the raw level that normalises
        // to the wanted one.
        saved.effect = level / r.effectScale;
        ASSERT_EQ(restoreDrugState(p.patient, name, &saved), 0);
    }
    p.step();
    // The published level is not cut at the ceiling. The tolerance also needs the tick to publish
    // the level it started from: one tick of decay at ke0 0.9 per minute would already take about
    // 0.036 off 20.
    EXPECT_NEAR(p.level("Beta", 3), 20.0f, 1e-3f);
    // Beta counts only up to its ceiling of 10, so the sum is 1 * 0.5 + 1 * 10 = 10.5. The potency
    // sums below use the same limited levels: 2 * 0.5 + 2 * 10 = 21.
    EXPECT_NEAR(testmodels::exchangeOf(p.patient, idx::BASELINE_HR), 10.5f, 1e-4f);
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_NEAR(testmodels::exchangeOf(p.patient, idx::BASELINE_HR + 8 + i), 21.0f, 1e-4f);  // POTENCY_CR_*
        EXPECT_EQ(testmodels::exchangeOf(p.patient, idx::BASELINE_HR + 16 + i), 0.0f);            // POTENCY_RESP_*
    }
    EXPECT_EQ(testmodels::exchangeOf(p.patient, idx::BASELINE_HR + 1), 0.0f);  // no drug acts on CONT
}

TEST_F(PKModelTest, DrugsOnlyAddedAsRecordsCannotBeGivenButCanBeRestored) {
    PKPatient p({slowDrug("Testamine")});
    DrugRecord extra = slowDrug("Storedol");
    ASSERT_EQ(addPatientDrugs(p.patient, &extra, 1), 0);
    EXPECT_GT(extra.effectScale, 0.0f);  // normalised in place
    EXPECT_EQ(administerDrugByName(p.patient, "Storedol", DRUG_BOLUS, 70.0f), -1);
    PKDrugState saved{};
    saved.compartment1 = 0.25f;
    saved.effect = 0.1f;
    ASSERT_EQ(restoreDrugState(p.patient, "Storedol", &saved), 0);
    EXPECT_FLOAT_EQ(p.state("Storedol")->c1, 0.25f);
}

// With all rate constants 0 the normalisation leaves effectScale at 0. Dose and reset then report
// success, but no live state is created, so a caller cannot tell from the return value that
// nothing happened.
TEST_F(PKModelTest, ADrugWithoutPKParametersIsAcceptedAndIgnored) {
    PKPatient p({drugRecord("Placebo", 0, 0, 0, 0, 0, 1.0f, 0)});
    DrugRecord r{};
    ASSERT_EQ(getDrugRecordByName(p.patient, "Placebo", &r), 0);
    EXPECT_EQ(r.effectScale, 0.0f);
    EXPECT_EQ(administerDrugByName(p.patient, "Placebo", DRUG_BOLUS, 70.0f), 0);
    EXPECT_EQ(p.pk()->findDrug("Placebo"), nullptr);
    EXPECT_EQ(resetDrugLevel(p.patient, "Placebo"), 0);
}

TEST_F(PKModelTest, InhaledAgentsFollowTheirAlveolarPressureAndIgnoreDoses) {
    std::vector<DrugRecord> agents;
    for (const char* name : {"N2O", "ISOFLURANE", "SEVOFLURANE", "ENFLURANE", "HALOTHANE"}) {
        agents.push_back(drugRecord(name, 0, 0, 0, 0, 0, 1.0f, 0));
    }
    PKPatient p(agents);
    ASSERT_EQ(initInhaledAgents(p.patient), 0);
    EXPECT_EQ(p.patient->liveDrugStates.entries.count, 5);
    p.setAllBlocks(idx::PAPN2O, 38.0f);
    p.setAllBlocks(idx::PAPHALOTHANE, 7.6f);
    // The dose is accepted with 0 yet has no effect: the plasma level below stays 0 and the
    // normalised level comes from the pressure alone.
    EXPECT_EQ(administerDrugByName(p.patient, "N2O", DRUG_BOLUS, 100.0f), 0);
    p.step();
    // The level is the alveolar pressure as a percentage of 760 mmHg: 100 * 38 / 760 = 5, and 7.6
    // gives 1 for halothane.
    EXPECT_NEAR(p.level("N2O", 3), 5.0f, 1e-5f);
    EXPECT_NEAR(p.level("HALOTHANE", 3), 1.0f, 1e-5f);
    EXPECT_EQ(p.level("N2O", 1), 0.0f);
    ASSERT_EQ(resetDrugLevel(p.patient, "N2O"), 0);
    p.step();
    EXPECT_NEAR(p.level("N2O", 3), 5.0f, 1e-5f);  // the agent number survived the reset
    PKDrugState saved{};
    saved.compartment1 = 1e6f;  // a restore cannot turn the agent number into an amount
    ASSERT_EQ(restoreDrugState(p.patient, "N2O", &saved), 0);
    p.step();
    EXPECT_NEAR(p.level("N2O", 3), 5.0f, 1e-5f);
}

TEST_F(PKModelTest, ResetsKeepOrClearTheInfusionRate) {
    PKPatient p({fastDrug("Quickol"), fastDrug("Rapidol")});
    ASSERT_EQ(administerDrugByName(p.patient, "Quickol", DRUG_INFUSION_PER_KG, 1.0f), 0);
    ASSERT_EQ(administerDrugByName(p.patient, "Rapidol", DRUG_BOLUS_PER_KG, 1.0f), 0);
    // The ticks fill the compartments first, so that the zeros checked after each reset are the
    // reset's work.
    p.step(100);
    ASSERT_EQ(resetDrugLevel(p.patient, "Quickol"), 0);
    EXPECT_EQ(p.state("Quickol")->c1, 0.0f);
    EXPECT_EQ(p.state("Quickol")->rate, 1.0f);  // the infusion goes on
    ASSERT_EQ(resetAllDrugLevels(p.patient), 0);
    EXPECT_EQ(p.state("Rapidol")->c2, 0.0f);
    EXPECT_EQ(p.state("Quickol")->rate, 1.0f);
    // Unlike the two resets above, this call with 1 as its second argument clears the infusion
    // rate as well.
    ASSERT_EQ(resetAllPKDrugs(p.slot(), 1), 0);
    EXPECT_EQ(p.state("Quickol")->rate, 0.0f);
}

TEST_F(PKModelTest, ManyDrugsKeepTheirOwnStatesWhenTheLiveListGrows) {
    std::vector<DrugRecord> drugs;
    for (int i = 0; i < 40; ++i) drugs.push_back(fastDrug(("Drug" + std::to_string(100 + i)).c_str()));
    PKPatient p(drugs);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(administerDrugByName(p.patient, ("Drug" + std::to_string(100 + i)).c_str(), DRUG_BOLUS_PER_KG,
                                       static_cast<float>(i + 1)),
                  0);
    }
    // Two steps, since the level published by the first one does not yet show the dose.
    p.step(2);
    for (int i = 0; i < 40; ++i) {
        std::string name = "Drug" + std::to_string(100 + i);
        // The model is linear and the drugs differ only in name and dose, so drug i must read i +
        // 1 times the level of Drug100. A state mixed up or lost while the live list grew would
        // break that ratio.
        EXPECT_NEAR(p.level(name.c_str(), 1), (i + 1) * p.level("Drug100", 1), 1e-3f * (i + 1)) << name;
    }
}

TEST_F(PKModelTest, WithoutThePKModelDrugCallsFail) {
    PKPatient p({slowDrug("Testamine")}, false);
    EXPECT_EQ(administerDrugByName(p.patient, "Testamine", DRUG_BOLUS, 70.0f), -1);
    EXPECT_EQ(resetAllDrugLevels(p.patient), -1);
    EXPECT_EQ(resetDrugLevel(p.patient, "Testamine"), -1);
}

}  // namespace
