// A maternal-fetal patient (type 3) built from its wiring with the program's model catalog and
// run synchronously on its engine: the labour model feeds the CTG through the patient's
// exchange block, instructor settings arrive as patient variables, and a re-initialisation
// (as a snapshot restore asks for) keeps the labour clock going. The fetus over 30 minutes: its
// heart rate, variability and cord gases, a poorly perfused placenta and an occluded cord.
#include "ANSModel.h"
#include "CTGModel.h"
#include "HEMODYNModel.h"
#include "IdentifierIndex.h"
#include "LAModel.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVAArray.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"
#include "RGTModel.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace maternal_fetal_patient_test {

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerMinute = 5000;

class MaternalFetalPatient : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        setUcvBeatSourceFunctions(nullptr);
        orvaSrand(5);
        catalog = *getPhysiologyModelCatalog();
        // Opened as the program opens a stored profile: the defaults, the profile's values and
        // the derived values (the circulation's volume states from its outputs).
        ORVAArray profile{};
        ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&profile, 1, 1), 0);
        ProfileVariable weight{};
        std::strcpy(weight.name, "PATIENT_WEIGHT");
        weight.value = 70.0f;
        profile.insert(&profile, -1, &weight);
        patient = createPatientFromValues(3, &profile);
        freeORVAArray(&profile);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        labour = dynamic_cast<LAModel*>(engine->findModel(16));
        ctg = dynamic_cast<CTGModel*>(engine->findModel(21));
        circulation = dynamic_cast<HEMODYNModel*>(engine->findModel(17));
        autonomic = dynamic_cast<ANSModel*>(engine->findModel(19));
        ASSERT_NE(labour, nullptr);
        ASSERT_NE(ctg, nullptr);
        ASSERT_NE(circulation, nullptr);
        ASSERT_NE(autonomic, nullptr);
    }
    void TearDown() override {
        destroyPatient(patient);
        setUcvBeatSourceFunctions(nullptr);
    }

    float value(int32_t index) const { return loadPatientValue(patient->exchange.value[index]); }
    void set(int32_t index, float v) {
        storePatientValue(patient->exchange.value[index], v);
        storeChangeFlag(patient->changeFlags.flag[index], CHANGE_CHANGED);
    }
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) engine->runTick();
    }
    // The first output or state of any model that is not a finite number, as "MODEL.NAME".
    std::string firstNonFinite() const {
        for (BaseModel* m : engine->getModels()) {
            for (ModelDataGroup* g : {m->getOutputData(), m->getStateData()}) {
                if (g == nullptr) continue;
                std::vector<ModelData*> vars;
                g->listData(&vars);
                for (ModelData* v : vars) {
                    float x = 0.0f;
                    v->getAsFloat(&x);
                    if (!std::isfinite(x)) return std::string(m->getName()) + "." + v->getName();
                }
            }
        }
        return "";
    }
    // The mean beat-to-beat rate (60 / HP_F, accelerations and decelerations left out) over the
    // next minute, with the minute's range.
    struct Minute {
        float mean;
        float range;
    };
    Minute runMinute() {
        float low = 1e9f, high = -1e9f;
        double sum = 0.0;
        for (int i = 0; i < kTicksPerMinute; ++i) {
            engine->runTick();
            const float hp = autonomic->outputData.HP_F.value;
            const float rate = hp > 0.0f ? 60.0f / hp : 0.0f;
            low = std::min(low, rate);
            high = std::max(high, rate);
            sum += rate;
        }
        return {static_cast<float>(sum / kTicksPerMinute), high - low};
    }

    LogCapture capture;
    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    LAModel* labour = nullptr;
    CTGModel* ctg = nullptr;
    HEMODYNModel* circulation = nullptr;
    ANSModel* autonomic = nullptr;
};

TEST_F(MaternalFetalPatient, LabourFeedsTheCtgThroughThePatient) {
    EXPECT_EQ(labour->getExecutionGroupUid(), 1);
    EXPECT_EQ(ctg->getExecutionGroupUid(), 1);
    EXPECT_EQ(capture.count("Unable to initialize patient model data"), 0);
    float highestIup = 0.0f;
    int uaMatches = 0, uaSamples = 0;
    for (int tick = 0; tick < 5 * kTicksPerMinute; ++tick) {
        const int clock = static_cast<int>(value(idx::CTG_CLK));
        engine->runTick();
        highestIup = std::max(highestIup, value(idx::IUP_F));
        // A new uterine sample reads the external signal the labour model published before it.
        if (static_cast<int>(value(idx::CTG_CLK)) != clock && ctg->work.sampleCounter % 4 == 0) {
            ++uaSamples;
            if (value(idx::CTG_UA) == static_cast<float>(ctg->inputData.TUA_F.value)) ++uaMatches;
            EXPECT_NEAR(static_cast<float>(ctg->inputData.TUA_F.value), value(idx::TUA_F), 1.0f);
        }
    }
    EXPECT_NEAR(value(idx::TLASP_F), 5 * 60.0f, 0.05f);
    EXPECT_GT(highestIup, 40.0f);  // at least one contraction in five minutes
    EXPECT_GE(value(idx::CTG_CLK), 1198.0f);
    EXPECT_LE(value(idx::CTG_CLK), 1200.0f);
    EXPECT_EQ(uaMatches, uaSamples);
    EXPECT_GT(uaSamples, 290);
    // The recorded fetal rate is the autonomic model's, sampled a quarter second earlier.
    EXPECT_GE(value(idx::CTG_FHR), 100.0f);
    EXPECT_LE(value(idx::CTG_FHR), 200.0f);
    EXPECT_NEAR(value(idx::CTG_FHR), value(idx::HR_INSTANT_F), 15.0f);
    EXPECT_EQ(value(idx::CTG_MHR), 255.0f);  // maternal channel not selected
    EXPECT_EQ(static_cast<int>(value(idx::FHR_ALARM)) & CTG_ALARM_NO_DATA, 0);

    // Instructor settings arrive as patient variables.
    set(idx::CONTRACTION_FREQ, 5.0f);
    set(idx::MHR_PROBE, 1.0f);
    run(100);
    EXPECT_EQ(value(idx::LA_IFRE), 5.0f);
    EXPECT_NEAR(value(idx::CTG_MHR), value(idx::HRPM), 15.0f);

    // Caesarean section: labour over, no uterine or fetal trace.
    set(idx::DELIVERY_TYPE, 4.0f);
    run(100);
    EXPECT_EQ(value(idx::TLASP_F), -1.0f);
    EXPECT_EQ(value(idx::IUP_F), 0.0f);
    EXPECT_EQ(value(idx::CTG_UA), 255.0f);
    EXPECT_EQ(value(idx::CTG_FHR), 255.0f);
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("|WARNING|LA"), std::string::npos) << line;
    }
}

// A re-initialisation reloads the stored labour clock; the clock then goes on from it instead
// of jumping ahead by the time already run.
TEST_F(MaternalFetalPatient, TheLabourClockContinuesThroughAReinitialisation) {
    run(2 * kTicksPerMinute);
    const float before = value(idx::TLASP_F);
    EXPECT_NEAR(before, 120.0f, 0.05f);
    patient->reinitialise.store(1);
    run(1);
    EXPECT_GE(value(idx::TLASP_F), before);
    EXPECT_LE(value(idx::TLASP_F), before + 0.013f);
    run(kTicksPerMinute);
    EXPECT_NEAR(value(idx::TLASP_F), 180.0f, 0.05f);
}

// Thirty minutes of a healthy term fetus in labour from the stored defaults (fetal state 2):
// a baseline of 110..160 beats/min, variability of 5..25 beats/min in every minute, umbilical
// arterial pH 7.20..7.35 and venous pH 7.25..7.45, and no value of any model anywhere NaN.
TEST_F(MaternalFetalPatient, AHealthyFetusOverThirtyMinutes) {
    EXPECT_EQ(capture.count("Unable to resolve"), 0);  // every link of the wiring found its source
    EXPECT_EQ(capture.count("Unable to initialize"), 0);
    float lowBaseline = 1e9f, highBaseline = 0.0f, lowRange = 1e9f, highRange = 0.0f;
    float lowArterial = 14.0f, highArterial = 0.0f, lowVenous = 14.0f, highVenous = 0.0f;
    for (int minute = 0; minute < 30; ++minute) {
        const Minute m = runMinute();
        ASSERT_EQ(firstNonFinite(), "") << "minute " << minute;
        if (minute == 0) continue;  // the first minute settles from the stored values
        lowRange = std::min(lowRange, m.range);
        highRange = std::max(highRange, m.range);
        const float baseline = value(idx::FHR_BASELINE);
        lowBaseline = std::min(lowBaseline, baseline);
        highBaseline = std::max(highBaseline, baseline);
        lowArterial = std::min(lowArterial, value(idx::PHAD_F));
        highArterial = std::max(highArterial, value(idx::PHAD_F));
        lowVenous = std::min(lowVenous, value(idx::PHPL_F));
        highVenous = std::max(highVenous, value(idx::PHPL_F));
        EXPECT_NEAR(circulation->fetalVolumeSum(), 405.9f, 1e-3f);
    }
    std::cout << "30 min: baseline " << lowBaseline << ".." << highBaseline << ", variability " << lowRange << ".."
              << highRange << ", umbilical arterial pH " << lowArterial << ".." << highArterial << ", venous pH "
              << lowVenous << ".." << highVenous << ", Apgar " << value(idx::APGAR_1) << "/" << value(idx::APGAR_5)
              << "\n";
    EXPECT_GE(lowBaseline, 110.0f);
    EXPECT_LE(highBaseline, 160.0f);
    EXPECT_GE(lowRange, 5.0f);
    EXPECT_LE(highRange, 25.0f);
    EXPECT_GE(lowArterial, 7.20f);
    EXPECT_LE(highArterial, 7.35f);
    EXPECT_GE(lowVenous, 7.25f);
    EXPECT_LE(highVenous, 7.45f);
    EXPECT_EQ(value(idx::BASECONT_F), 1.0f);
    EXPECT_GE(value(idx::APGAR_1), 7.0f);
    EXPECT_EQ(value(idx::FETALSTATE), 2.0f);
    EXPECT_EQ(capture.count("Non-finite value"), 0);
}

// The resting mother at term, every 5 simulated seconds over 30 minutes after the first 5 (in
// which her CO2 stores settle from the standard adult's): her arterial gases are a term
// pregnancy's (the respiratory alkalosis of pregnancy compensated by a lower bicarbonate:
// pH 7.40..7.47, PaCO2 27..32 mmHg, HCO3 18..22 mmol/l, PaO2 95..110 mmHg).
TEST_F(MaternalFetalPatient, ARestingMotherHasTheArterialGasesOfATermPregnancy) {
    struct Band {
        const char* what;
        float low, high;
        float seenLow = 1e9f, seenHigh = -1e9f;
    };
    Band bands[] = {{"pH", 7.40f, 7.47f}, {"PaCO2", 27.0f, 32.0f}, {"HCO3", 18.0f, 22.0f}, {"PaO2", 95.0f, 110.0f}};
    constexpr int kTicksPer5s = kTicksPerMinute / 12;
    run(5 * kTicksPerMinute);
    for (int sample = 0; sample < 30 * 12; ++sample) {
        run(kTicksPer5s);
        const float ph = value(idx::PH);
        const float paco2 = value(idx::PAPCO2);
        // Henderson-Hasselbalch: HCO3 = 0.0307 PCO2 10^(pH - 6.1), mmol/l.
        const float hco3 = 0.0307f * paco2 * std::pow(10.0f, ph - 6.1f);
        const float seen[] = {ph, paco2, hco3, value(idx::PAPO2)};
        for (size_t k = 0; k < std::size(bands); ++k) {
            bands[k].seenLow = std::min(bands[k].seenLow, seen[k]);
            bands[k].seenHigh = std::max(bands[k].seenHigh, seen[k]);
        }
    }
    for (const Band& b : bands) {
        std::cout << b.what << " " << b.seenLow << ".." << b.seenHigh << "\n";
        EXPECT_GE(b.seenLow, b.low) << b.what;
        EXPECT_LE(b.seenHigh, b.high) << b.what;
    }
}

// The baseline a clinician reads off the CTG trace (one sample a second, 255 while it records
// none) over the ten minutes before `at`: the mean of the samples less than 15 beats/min from it
// (accelerations and decelerations left out), found from the trace's densest 5 beats/min band.
float traceBaseline(const std::vector<float>& trace, size_t at) {
    std::vector<float> v;
    for (size_t s = at > 600 ? at - 600 : 0; s < at; ++s) {
        if (trace[s] < 255.0f) v.push_back(trace[s]);
    }
    return modeltest::readTraceBaseline(v);
}

// A resting fetus holds still over 30 minutes, sampled every second after the first: its Apgar
// scores never change (the inferior vena cava pH they are given from sits near the tables'
// 7.29 entries and moves with every beat), its umbilical arterial pH does not drift (each
// minute's mean within 0.01 of every other's), and the baseline it reports lies within 3
// beats/min of the one a clinician reads off the trace, at every minute from the tenth.
TEST_F(MaternalFetalPatient, ARestingFetusKeepsItsApgarPhAndBaseline) {
    run(kTicksPerMinute);
    const float apgar1 = value(idx::APGAR_1), apgar5 = value(idx::APGAR_5);
    int apgarChanges = 0;
    float lowPh = 14.0f, highPh = 0.0f, worstBaseline = 0.0f;
    std::vector<float> trace;
    for (int minute = 1; minute <= 30; ++minute) {
        double ph = 0.0;
        for (int second = 0; second < 60; ++second) {
            run(kTicksPerMinute / 60);
            if (value(idx::APGAR_1) != apgar1 || value(idx::APGAR_5) != apgar5) ++apgarChanges;
            ph += value(idx::PHAD_F);
            trace.push_back(value(idx::CTG_FHR));
        }
        lowPh = std::min(lowPh, static_cast<float>(ph / 60.0));
        highPh = std::max(highPh, static_cast<float>(ph / 60.0));
        if (minute >= 10) {
            const float off = value(idx::FHR_BASELINE) - traceBaseline(trace, trace.size());
            if (std::fabs(off) > std::fabs(worstBaseline)) worstBaseline = off;
        }
    }
    std::cout << "resting fetus: Apgar " << apgar1 << "/" << apgar5 << " (" << apgarChanges
              << " s otherwise), umbilical arterial pH " << lowPh << ".." << highPh
              << " (minute means), reported baseline off the trace's by up to " << worstBaseline << "\n";
    EXPECT_GE(apgar1, 9.0f);
    EXPECT_EQ(apgar5, 10.0f);
    EXPECT_EQ(apgarChanges, 0);
    EXPECT_LE(highPh - lowPh, 0.01f);
    EXPECT_LE(std::fabs(worstBaseline), 3.0f);
}

// A patient from the type's defaults alone is a resting one: no value of any model leaves its
// domain (the myocardium's PO2 went to -7.9 mmHg on the first step) and the mother's PaCO2 and
// the fetus's pH start where they stay.
TEST(MaternalFetalDefaults, APatientFromDefaultsStartsAtRest) {
    modeltest::initLibraryOnce();
    setUcvBeatSourceFunctions(nullptr);
    orvaSrand(5);
    LogCapture capture;
    ModelCatalog catalog = *getPhysiologyModelCatalog();
    PatientPhysiology* patient = createPatientWithDefaults(3);
    ASSERT_NE(patient, nullptr);
    auto* engine = new ModelEngine(patient, &catalog);
    patient->engine = engine;  // released with the patient
    engine->buildModels();
    engine->initializeAllModels();
    auto value = [&](int32_t index) { return loadPatientValue(patient->exchange.value[index]); };
    auto* gases = dynamic_cast<RGTModel*>(engine->findModel(18));
    ASSERT_NE(gases, nullptr);
    float lowMyocardium = 1e9f;
    for (int tick = 0; tick < 2 * kTicksPerMinute; ++tick) {
        engine->runTick();
        lowMyocardium = std::min(lowMyocardium, gases->stateData.PMYOO2.value);
    }
    const float paco2 = value(idx::PAPCO2), ph = value(idx::PHAD_F);
    for (int tick = 0; tick < 20 * kTicksPerMinute; ++tick) engine->runTick();
    std::cout << "from defaults: lowest myocardial PO2 " << lowMyocardium << ", PaCO2 " << paco2 << " -> "
              << value(idx::PAPCO2) << ", umbilical arterial pH " << ph << " -> " << value(idx::PHAD_F) << "\n";
    EXPECT_EQ(capture.count("outside its domain"), 0);
    EXPECT_GT(lowMyocardium, 10.0f);
    EXPECT_NEAR(value(idx::PAPCO2), paco2, 1.0f);
    EXPECT_NEAR(value(idx::PHAD_F), ph, 0.01f);
    destroyPatient(patient);
    setUcvBeatSourceFunctions(nullptr);
}

// The instructor imposes a baseline by forcing FHR_BASELINE: the heart period goes to 60/150 s;
// with a late-deceleration depth set, each contraction peak of the labour model is followed by a
// deceleration of about that depth.
TEST_F(MaternalFetalPatient, AnImposedBaselineAndLateDecelerationsThroughThePatient) {
    run(kTicksPerMinute);
    storePatientValue(patient->exchange.value[idx::FHR_BASELINE], 150.0f);
    storeChangeFlag(patient->changeFlags.flag[idx::FHR_BASELINE], CHANGE_FORCED);
    set(idx::LDAMP, 30.0f);
    run(kTicksPerMinute);
    double period = 0.0;
    float deepest = 0.0f;
    for (int tick = 0; tick < 6 * kTicksPerMinute; ++tick) {
        engine->runTick();
        period += autonomic->outputData.HP_F.value;
        deepest = std::min(deepest, autonomic->stateData.LDECEL_S.value);
    }
    EXPECT_NEAR(period / (6 * kTicksPerMinute), 0.4, 0.01);
    EXPECT_EQ(autonomic->outputData.FHR_BASELINE.value, 150.0f);
    EXPECT_LT(deepest, -25.0f);  // at least one contraction peak in six minutes
    EXPECT_GE(deepest, -30.5f);
    EXPECT_EQ(firstNonFinite(), "");
}

// Less maternal flow through the placenta: a lower fetal pH and a slower heart, the more the
// less flow; the labour model's contractions run unchanged.
TEST_F(MaternalFetalPatient, ReducedPlacentalPerfusionLowersPhAndHeartRate) {
    run(kTicksPerMinute);
    for (int minute = 1; minute < 6; ++minute) runMinute();
    const Minute normal = runMinute();
    const float normalPh = value(idx::PHAD_F);
    float previousRate = normal.mean, previousPh = normalPh;
    for (float perfusion : {0.5f, 0.3f}) {
        SCOPED_TRACE(perfusion);
        set(idx::UCFACTOR, perfusion);
        for (int minute = 0; minute < 6; ++minute) runMinute();
        const Minute reduced = runMinute();
        const float ph = value(idx::PHAD_F);
        std::cout << "placental perfusion " << perfusion << ": rate " << reduced.mean << " (was " << normal.mean
                  << "), umbilical arterial pH " << ph << " (was " << normalPh << ")\n";
        EXPECT_LT(ph, previousPh - 0.02f);
        EXPECT_LT(reduced.mean, previousRate - 10.0f);
        previousRate = reduced.mean;
        previousPh = ph;
    }
    EXPECT_EQ(value(idx::BASECONT_F), 1.0f);
    EXPECT_EQ(firstNonFinite(), "");
}

// An occluded cord starves the fetal myocardium: bradycardia and acidosis, then, once the
// myocardial index has fallen to its threshold, the heart stops: BASECONT_F 0 and a rate of 0
// on the CTG's input; the Apgar scores become 0.
TEST_F(MaternalFetalPatient, AnOccludedCordStopsTheFetalHeart) {
    run(kTicksPerMinute);
    set(idx::UCCFACTOR, 0.0f);
    int ticks = 0;
    while (value(idx::BASECONT_F) > 0.0f && ticks < 30 * kTicksPerMinute) {
        engine->runTick();
        ++ticks;
        if (ticks == 3 * kTicksPerMinute) {
            EXPECT_LT(value(idx::HR_F), 100.0f);
            EXPECT_LT(value(idx::PHAD_F), 7.0f);
        }
    }
    std::cout << "cord occluded: the fetal heart stops after " << ticks / static_cast<float>(kTicksPerMinute)
              << " min\n";
    ASSERT_EQ(value(idx::BASECONT_F), 0.0f);
    run(2 * 83);  // the next beat, at most a period later
    EXPECT_EQ(value(idx::HR_F), 0.0f);
    EXPECT_EQ(value(idx::HR_INSTANT_F), 0.0f);
    EXPECT_EQ(ctg->inputData.HR_INSTANT_F.value, 0.0f);
    EXPECT_EQ(value(idx::APGAR_1), 0.0f);
    EXPECT_EQ(value(idx::APGAR_5), 0.0f);
    EXPECT_EQ(value(idx::NEONATE_SOUNDS), 1.0f);
    EXPECT_EQ(firstNonFinite(), "");
}

}  // namespace

namespace {

// A patient whose stored values hold no circulation states (all sixteen fetal volumes 0): the
// conservation step puts the whole fetal blood volume into the placental bed, the gas transport
// skips the compartments without volume, and nothing becomes NaN; the heart beats on. The cold
// start's gas figures are printed (the first ticks' near-empty compartments
// leave CO2 states far out of range).
TEST(MaternalFetalColdStart, APatientWithoutCirculationStatesStaysFinite) {
    modeltest::initLibraryOnce();
    setUcvBeatSourceFunctions(nullptr);
    orvaSrand(5);
    ModelCatalog catalog = *getPhysiologyModelCatalog();
    PatientPhysiology* patient = createPatientWithDefaults(3);
    ASSERT_NE(patient, nullptr);
    // A new patient starts with the resting volumes; this one's stored data held none.
    for (DataBlock* b : {&patient->current, &patient->model, &patient->exchange}) {
        for (int32_t i = idx::VLA_S; i <= idx::VPLM_S; ++i) storePatientValue(b->value[i], 0.0f);
        storePatientValue(b->value[idx::FPLMOUT_S], 0.0f);
    }
    auto* engine = new ModelEngine(patient, &catalog);
    patient->engine = engine;  // released with the patient
    engine->buildModels();
    engine->initializeAllModels();
    auto* circulation = dynamic_cast<HEMODYNModel*>(engine->findModel(17));
    auto* gases = dynamic_cast<RGTModel*>(engine->findModel(18));
    ASSERT_NE(circulation, nullptr);
    ASSERT_NE(gases, nullptr);
    EXPECT_EQ(circulation->stateData.VLA_S.value, 0.0f);
    auto value = [&](int32_t index) { return loadPatientValue(patient->exchange.value[index]); };
    for (int tick = 0; tick < 5 * kTicksPerMinute; ++tick) {
        engine->runTick();
        if (tick % 50 == 0) {
            ASSERT_NEAR(circulation->fetalVolumeSum(), 405.9f, 1e-3f) << tick;
            for (int32_t index : {idx::PHAD_F, idx::PHPL_F, idx::PHIVC_F, idx::HR_F, idx::VPL_F, idx::MPAA_F}) {
                ASSERT_TRUE(std::isfinite(value(index))) << index << " at tick " << tick;
            }
        }
    }
    EXPECT_GT(value(idx::HR_F), 60.0f);
    EXPECT_LT(value(idx::HR_F), 220.0f);
    EXPECT_NEAR(value(idx::VPL_F), 148.5f, 10.0f);  // the placental bed has given its blood back
    EXPECT_GE(value(idx::APGAR_1), 0.0f);
    EXPECT_LE(value(idx::APGAR_1), 10.0f);
    const RGTModel::StateData& s = gases->stateData;
    float lowest = s.PLUNGCO2.value;
    for (float p : {s.PLHCO2.value, s.PRHCO2.value, s.PADCO2.value, s.PMYOCO2.value, s.PBRCO2_S.value,
                    s.PUBCO2.value, s.PLBCO2.value, s.PPLCO2.value, s.PPLMCO2.value, s.PIVCCO2.value}) {
        lowest = std::min(lowest, p);
    }
    std::cout << "cold start, 5 min: umbilical arterial pH " << value(idx::PHAD_F) << ", PCO2 "
              << value(idx::PADCO2_F) << ", lowest compartment PCO2 " << lowest << ", heart rate "
              << value(idx::HR_F) << "\n";
    destroyPatient(patient);
    setUcvBeatSourceFunctions(nullptr);
}

}  // namespace

}  // namespace maternal_fetal_patient_test
