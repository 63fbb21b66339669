// The standard adult (patient type 0) with every model of its wiring, the PK model included,
// run synchronously on its model engine: after ten simulated minutes at rest it must look like a
// healthy adult at rest, its gas exchange must balance, and inhaled agents must be taken up in
// the order of their solubility.
#include "BloodGasContent.h"
#include "CRBSModel.h"
#include "CRECGModel.h"
#include "CRRHYModel.h"
#include "DAGModel.h"
#include "DRGModel.h"
#include "ICPModel.h"
#include "IdentifierIndex.h"
#include "LCWMModel.h"
#include "LogCapture.h"
#include "MOBModel.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ModelWiring.h"
#include "NEUROLOGYModel.h"
#include "PDCBModel.h"
#include "PDCCModel.h"
#include "PDNMBModel.h"
#include "PGEModel.h"
#include "PKModel.h"
#include "PatientPhysiology.h"
#include "RRMPGModel.h"
#include "RRWPCModel.h"
#include "TCOModel.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerMinute = 5000;  // 12 ms ticks

class StandardAdult : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        capture.clear();  // the library's start-up lines (no drug database here) are not the wiring's
        setUcvBeatSourceFunctions(nullptr);  // the beat source model's own functions
        catalog = *getPhysiologyModelCatalog();
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        lungs = static_cast<PGEModel*>(engine->findModel(15));
        blood = static_cast<DRGModel*>(engine->findModel(3));
        ASSERT_NE(lungs, nullptr);
        ASSERT_NE(blood, nullptr);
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

    // Runs `ticks`, checking every model's outputs and states as it goes; the first value that
    // is not finite fails the test and stops the run.
    bool run(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            engine->runTick();
            if (i % 10 == 0 || i == ticks - 1) {
                const std::string bad = firstNonFinite();
                if (!bad.empty()) {
                    ADD_FAILURE() << bad << " is not finite after " << (elapsed + i) * 0.012 << " s";
                    return false;
                }
            }
        }
        elapsed += ticks;
        return true;
    }

    struct Averages {
        double hr = 0, map = 0, coLpm = 0, pao2 = 0, paco2 = 0, ph = 0, sao2 = 0, etco2 = 0, rr = 0;
        double tidalVolume = 0;  // mean swing of the lung volume per breath, ml
        double o2Uptake = 0;     // ml/s at the lungs
        double o2Delivery = 0;   // CO x (CaO2 - CvO2), ml/s
    };
    // Time averages over one minute.
    bool averageMinute(Averages* a) {
        std::vector<float> volume;
        volume.reserve(kTicksPerMinute);
        for (int i = 0; i < kTicksPerMinute; ++i) {
            if (!run(1)) return false;
            a->hr += value(idx::HR);
            a->map += value(idx::MAP);
            a->coLpm += value(idx::CO) * 0.06;  // ml/s -> l/min
            a->pao2 += value(idx::PAPO2);
            a->paco2 += value(idx::PAPCO2);
            a->ph += value(idx::PH);
            a->sao2 += value(idx::SAO2);
            a->etco2 += value(idx::ETCO2);
            a->rr += value(idx::FN);
            volume.push_back(value(idx::VAL) + value(idx::VAR));
            a->o2Uptake += lungs->uptake[0][GAS_O2] + lungs->uptake[1][GAS_O2];
            GasContentRecord r{value(idx::PTOTAL), value(idx::TA), value(idx::HGB), value(idx::PH), 0.0f,
                               value(idx::PVPCO2)};
            float cv = 0.0f;
            drgGasContent(GAS_O2, COMPARTMENT_BLOOD, value(idx::PVPO2), &r, &cv);
            a->o2Delivery += value(idx::CO) * (value(idx::CAPO2) - cv);
        }
        for (double* v : {&a->hr, &a->map, &a->coLpm, &a->pao2, &a->paco2, &a->ph, &a->sao2, &a->etco2, &a->rr,
                          &a->o2Uptake, &a->o2Delivery}) {
            *v /= kTicksPerMinute;
        }
        // Tidal volume: the rise of the lung volume from each trough to the next peak.
        double swings = 0.0;
        int breaths = 0;
        float trough = volume[0];
        float peak = volume[0];
        bool rising = false;
        for (size_t i = 1; i < volume.size(); ++i) {
            const float v = volume[i];
            if (!rising && v > volume[i - 1] + 0.5f) {
                rising = true;
                peak = v;
            } else if (rising) {
                peak = std::max(peak, v);
                if (v < peak - 50.0f) {  // expiration under way: that breath is complete
                    swings += peak - trough;
                    ++breaths;
                    rising = false;
                    trough = v;
                }
            }
            if (!rising) trough = std::min(trough, v);
        }
        a->tidalVolume = breaths > 0 ? swings / breaths : 0.0;
        return true;
    }

    LogCapture capture;  // from before the wiring
    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    PGEModel* lungs = nullptr;
    DRGModel* blood = nullptr;
    int elapsed = 0;
};

TEST_F(StandardAdult, EveryModelIsBuiltAndEveryLinkResolves) {
    EXPECT_EQ(engine->getModels().size(), 18u);
    for (int32_t uid = 1; uid <= 18; ++uid) EXPECT_NE(engine->findModel(uid), nullptr) << uid;
    EXPECT_EQ(capture.count("Unable to"), 0);
    EXPECT_EQ(capture.count("Attempt to connect"), 0);
    EXPECT_EQ(capture.count("Invalid null data accessor"), 0);
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("|ERROR"), std::string::npos) << line;
    }
}

TEST_F(StandardAdult, AtRestLooksLikeAHealthyAdultAfterTenMinutes) {
    ASSERT_TRUE(run(9 * kTicksPerMinute));
    Averages a;
    ASSERT_TRUE(averageMinute(&a));
    RecordProperty("HR", std::to_string(a.hr));
    RecordProperty("MAP", std::to_string(a.map));
    RecordProperty("CO", std::to_string(a.coLpm));
    RecordProperty("PaO2", std::to_string(a.pao2));
    RecordProperty("PaCO2", std::to_string(a.paco2));
    RecordProperty("pH", std::to_string(a.ph));
    RecordProperty("SaO2", std::to_string(a.sao2));
    RecordProperty("ETCO2", std::to_string(a.etco2));
    RecordProperty("RR", std::to_string(a.rr));
    RecordProperty("VT", std::to_string(a.tidalVolume));
    EXPECT_GE(a.hr, 60.0);
    EXPECT_LE(a.hr, 100.0);
    EXPECT_GE(a.map, 65.0);
    EXPECT_LE(a.map, 105.0);
    EXPECT_GE(a.coLpm, 4.0);
    EXPECT_LE(a.coLpm, 8.0);
    EXPECT_GE(a.pao2, 80.0);
    EXPECT_LE(a.pao2, 110.0);
    EXPECT_GE(a.paco2, 35.0);
    EXPECT_LE(a.paco2, 45.0);
    EXPECT_GE(a.ph, 7.35);
    EXPECT_LE(a.ph, 7.45);
    EXPECT_GE(a.sao2, 95.0);
    EXPECT_GE(a.etco2, 35.0);
    EXPECT_LE(a.etco2, 45.0);
    EXPECT_GE(a.paco2 - a.etco2, 0.0);
    EXPECT_LE(a.paco2 - a.etco2, 5.0);
    EXPECT_GE(a.rr, 10.0);
    EXPECT_LE(a.rr, 20.0);
    EXPECT_GE(a.tidalVolume, 400.0);
    EXPECT_LE(a.tidalVolume, 700.0);
    // At steady state the lungs take up the O2 that the blood carries to the tissues.
    EXPECT_NEAR(a.o2Uptake, a.o2Delivery, 0.05 * a.o2Delivery);
    EXPECT_NEAR(value(idx::RRPM), a.rr, 1.0);  // the capnograph counts the breaths
}

TEST_F(StandardAdult, InhaledAgentsRiseInTheOrderOfTheirSolubility) {
    set(idx::FIN2O, 10.0f);
    set(idx::FIISOFLURANE, 0.5f);
    set(idx::FISEVOFLURANE, 0.5f);
    set(idx::FIENFLURANE, 0.5f);
    set(idx::FIHALOTHANE, 0.5f);
    ASSERT_TRUE(run(10 * kTicksPerMinute));
    // Alveolar (published) over inspired (computed by the gas exchange from the fractions).
    const auto& in = lungs->inputData;
    EXPECT_FLOAT_EQ(in.PINN2O.value, 76.0f);
    const float ratio[5] = {value(idx::PAN2O) / in.PINN2O.value, value(idx::PASEVO) / in.PINSEVO.value,
                            value(idx::PAISO) / in.PINISO.value, value(idx::PAENFL) / in.PINENFL.value,
                            value(idx::PAHALO) / in.PINHALO.value};
    const char* names[5] = {"N2O", "sevoflurane", "isoflurane", "enflurane", "halothane"};
    for (int k = 0; k < 5; ++k) {
        RecordProperty(std::string("FA/FI ") + names[k], std::to_string(ratio[k]));
        EXPECT_GT(ratio[k], 0.0f) << names[k];
        EXPECT_LT(ratio[k], 1.0f) << names[k];
        if (k > 0) {
            EXPECT_GT(ratio[k - 1], ratio[k]) << names[k - 1] << " vs " << names[k];
        }
    }
}

}  // namespace
