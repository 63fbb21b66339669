// The standard adult (every model, the real wiring) under bad input: values that are not numbers
// or infinite, written through the patient interface (refused) and put straight into the values
// the models read (the models repair their states), must leave every output and state finite
// and the patient back at rest once the input is restored; rhythms without ventricular ejection
// show no pulse even with dictated pressures; the interval history stays bounded; and drug lists,
// values and snapshots can be used from several threads against a running patient.
#include "CRBSModel.h"
#include "CRECGModel.h"
#include "DrugSet.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ModelWiring.h"
#include "PatientDrugs.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"
#include "PeakDetector.h"
#include "UCVModel.h"
#include "pk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace engine_robustness_test {

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerSecond = 83;  // 12 ms ticks
constexpr int kTicksPerMinute = 5000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t codeOf(int32_t index) { return getIdentifierBlockCode(index); }

int writeValue(PatientPhysiology* p, int32_t index, float value, int32_t flag) {
    uint32_t code = codeOf(index);
    float v = value;
    int32_t f = flag;
    ValueBatch batch{1, &code, nullptr, &v, &f};
    return writePatientValues(p, &batch);
}

// A standard adult driven one tick at a time on its engine.
class Adult : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        setUcvBeatSourceFunctions(nullptr);
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, getPhysiologyModelCatalog());
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
    }
    void TearDown() override { destroyPatient(patient); }

    float value(int32_t index) const { return loadPatientValue(patient->exchange.value[index]); }

    // The first model output or state, or published output or state value, that is not finite.
    std::string firstNonFinite(int32_t skipIndex = -1) const {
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
        for (int32_t block = 0; block < 48; ++block) {
            const DataBlockRow* row = getDataBlock(block);
            for (int32_t i = row->first; i < row->first + row->count; ++i) {
                if (i == skipIndex) continue;
                for (const DataBlock* b : {&patient->current, &patient->model, &patient->exchange}) {
                    if (!std::isfinite(loadPatientValue(b->value[i]))) {
                        return std::string("value ") + getPatientIdentifier(0, i)->name;
                    }
                }
            }
        }
        return "";
    }

    bool run(int ticks, int32_t skipIndex = -1, const char* during = "") {
        for (int i = 0; i < ticks; ++i) {
            engine->runTick();
            if (i % 10 == 9) {
                const std::string bad = firstNonFinite(skipIndex);
                if (!bad.empty()) {
                    ADD_FAILURE() << bad << " is not finite " << during;
                    return false;
                }
            }
        }
        return true;
    }

    struct Vitals {
        double hr = 0, map = 0, pao2 = 0, paco2 = 0, sao2 = 0, rr = 0, icp = 0;
    };
    bool averageMinute(Vitals* v) {
        for (int i = 0; i < kTicksPerMinute; ++i) {
            engine->runTick();
            v->hr += value(idx::HR);
            v->map += value(idx::MAP);
            v->pao2 += value(idx::PAPO2);
            v->paco2 += value(idx::PAPCO2);
            v->sao2 += value(idx::SAO2);
            v->rr += value(idx::FN);
            v->icp += value(idx::INTRACRANIALP);
        }
        for (double* x : {&v->hr, &v->map, &v->pao2, &v->paco2, &v->sao2, &v->rr, &v->icp}) *x /= kTicksPerMinute;
        return firstNonFinite().empty();
    }

    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
};

// The identifiers the standard wiring reads: every external input and every source of a model
// link (a published output another model consumes, or a global value).
std::vector<int32_t> wiredInputs() {
    std::set<int32_t> indices;
    for (const WiringLink& l : getWiringLinks()) {
        if (l.maternalFetalOnly) continue;
        DataIdentifier* row = l.source == MODEL_NONE ? findPatientIdentifierByAlias(0, l.name)
                                                     : findPatientIdentifierByName(0, l.name);
        if (row != nullptr) indices.insert(row->index);
    }
    return {indices.begin(), indices.end()};
}

}  // namespace

// Through the patient interface nothing that is not a number or infinite gets in: each write is
// refused (NaN on an overridable output only ends its override) and the value stays finite.
TEST_F(Adult, NonFiniteWritesToEveryWiredInputAreRefused) {
    LogCapture log;
    const std::vector<int32_t> inputs = wiredInputs();
    ASSERT_GT(inputs.size(), 150u);
    for (int32_t index : inputs) {
        for (float bad : {kNaN, kInf, -kInf}) {
            const int expected = std::isnan(bad) && index >= 1 && index <= 323 ? 0 : -1;
            EXPECT_EQ(writeValue(patient, index, bad, CHANGE_FORCED), expected) << getPatientIdentifier(0, index)->name;
            EXPECT_TRUE(std::isfinite(value(index))) << getPatientIdentifier(0, index)->name;
        }
    }
    ASSERT_TRUE(run(2 * kTicksPerSecond));
    // Each refused write is said once, never again per tick while the models run on.
    EXPECT_LE(log.count("Refused value of"), static_cast<int>(3 * inputs.size()));
    EXPECT_GE(log.count("Refused value of"), static_cast<int>(inputs.size()));
}

// NaN, +inf and -inf put straight into each value the models read, in turn (as a fault inside
// the program could): every output and state stays finite throughout, each model logs its repair
// once, and after the inputs are restored the patient settles back to the vital signs of an
// untouched patient.
TEST_F(Adult, ModelsStayFiniteUnderNonFiniteInputsAndReturnToRest) {
    Vitals reference;
    {
        ASSERT_TRUE(run(9 * kTicksPerMinute));
        ASSERT_TRUE(averageMinute(&reference));
    }
    destroyPatient(patient);
    SetUp();

    LogCapture log;
    ASSERT_TRUE(run(10 * kTicksPerSecond));
    for (int32_t index : wiredInputs()) {
        const char* name = getPatientIdentifier(0, index)->name;
        const float original = value(index);
        const int32_t originalFlag = loadChangeFlag(patient->changeFlags.flag[index]);
        for (float bad : {kNaN, kInf, -kInf}) {
            storePatientValue(patient->exchange.value[index], bad);
            storeChangeFlag(patient->changeFlags.flag[index], CHANGE_FORCED);  // outputs deliver it only forced
            const std::string during = std::string("while ") + name + " is " + std::to_string(bad);
            ASSERT_TRUE(run(40, index, during.c_str()));
            // The forced value was also merged into the current copy when its model published.
            storeChangeFlag(patient->changeFlags.flag[index], originalFlag);
            for (DataBlock* b : {&patient->exchange, &patient->current}) {
                if (!std::isfinite(loadPatientValue(b->value[index]))) storePatientValue(b->value[index], original);
            }
            ASSERT_TRUE(run(40, -1, (std::string("after ") + during).c_str()));
        }
    }
    // A fault is logged once per model, never per tick or sub-step.
    EXPECT_LE(log.count("Non-finite value of"), 40);
    EXPECT_EQ(log.count("Fluid Injection/Removal"), 0);

    ASSERT_TRUE(run(9 * kTicksPerMinute));
    Vitals after;
    ASSERT_TRUE(averageMinute(&after));
    RecordProperty("HR", std::to_string(after.hr) + " (untouched " + std::to_string(reference.hr) + ")");
    RecordProperty("MAP", std::to_string(after.map) + " (untouched " + std::to_string(reference.map) + ")");
    EXPECT_NEAR(after.hr, reference.hr, 0.03 * reference.hr);
    EXPECT_NEAR(after.map, reference.map, 0.03 * reference.map);
    EXPECT_NEAR(after.pao2, reference.pao2, 0.03 * reference.pao2);
    EXPECT_NEAR(after.paco2, reference.paco2, 0.03 * reference.paco2);
    EXPECT_NEAR(after.sao2, reference.sao2, 0.01 * reference.sao2);
    EXPECT_NEAR(after.rr, reference.rr, 0.1 * reference.rr);
    EXPECT_NEAR(after.icp, reference.icp, 0.05 * reference.icp + 0.1);
}

// A state or output that turns non-finite inside a model (a fault no input explains) is put back
// to its last good value at the end of the tick and never published; the model goes on from it.
TEST_F(Adult, AModelStateThatTurnsNonFiniteIsPutBackAndThePatientGoesOn) {
    ASSERT_TRUE(run(10 * kTicksPerSecond));
    const struct {
        const char* model;
        const char* state;
    } cases[] = {{"UCV", "VLV"}, {"DRG", "PAPO2_S"}, {"LCWM", "VAL_S"}, {"PGE", "PAO2L"}, {"ICP", "PIC_S"},
                 {"DAG", "PAPN2O_S"}};
    LogCapture log;
    for (const auto& c : cases) {
        BaseModel* model = nullptr;
        for (BaseModel* m : engine->getModels()) {
            if (std::strcmp(m->getName(), c.model) == 0) model = m;
        }
        ASSERT_NE(model, nullptr) << c.model;
        ModelData* data = nullptr;
        for (ModelDataGroup* g : {model->getStateData(), model->getOutputData()}) {
            if (g != nullptr && data == nullptr) data = g->findByName(c.state);
        }
        ASSERT_NE(data, nullptr) << c.model << "." << c.state;
        DataIdentifier* row = findPatientIdentifierByName(0, c.state);
        ASSERT_NE(row, nullptr) << c.state;
        data->setFromFloat(kNaN);
        ASSERT_TRUE(run(3 * kTicksPerSecond)) << c.model << "." << c.state;
        EXPECT_TRUE(std::isfinite(loadPatientValue(patient->model.value[row->index]))) << c.state;
    }
    EXPECT_GE(log.count("Non-finite value of"), 1);
    Vitals v;
    ASSERT_TRUE(run(kTicksPerMinute));
    ASSERT_TRUE(averageMinute(&v));
    EXPECT_GT(v.map, 65.0);
    EXPECT_LT(v.map, 105.0);
    EXPECT_GT(v.sao2, 95.0);
}

// With the instructor's arterial, pulmonary and central venous waves dictated, a rhythm whose
// ventricles do not eject shows no pulse: no pulse flag, intensity 0, flat lines, no pleth.
// Sinus rhythm and the tachycardias with a pulse keep theirs.
TEST_F(Adult, RhythmsWithoutVentricularEjectionShowNoPulse) {
    const struct {
        int rhythm;
        bool pulse;
    } cases[] = {{24, false}, {27, false}, {28, false}, {29, false}, {30, false}, {31, false}, {62, false},
                 {0, true},   {25, true},  {26, true}};
    ASSERT_TRUE(run(10 * kTicksPerSecond));
    for (const auto& c : cases) {
        const struct {
            int32_t index;
            float value;
        } dictated[] = {{idx::SBP, 120.0f},   {idx::DBP, 80.0f},       {idx::SPAP, 25.0f},
                        {idx::DPAP, 10.0f},   {idx::CVPDBPMIN, 6.0f},  {idx::CVPDBPMAX, 6.0f},
                        {idx::CVPAMP, 4.0f},  {idx::RHYTHM, static_cast<float>(c.rhythm)}};
        for (const auto& d : dictated) ASSERT_EQ(writeValue(patient, d.index, d.value, CHANGE_FORCED), 0);
        ASSERT_TRUE(run(6 * kTicksPerSecond));
        float artMin = 1e9f, artMax = -1e9f, paMin = 1e9f, paMax = -1e9f, cvpMin = 1e9f, cvpMax = -1e9f;
        float plethMax = 0.0f, intensityMax = 0.0f;
        int syncTicks = 0;
        for (int i = 0; i < 5 * kTicksPerSecond; ++i) {
            engine->runTick();
            artMin = std::min(artMin, value(idx::ARTLINE));
            artMax = std::max(artMax, value(idx::ARTLINE));
            paMin = std::min(paMin, value(idx::PLINE));
            paMax = std::max(paMax, value(idx::PLINE));
            cvpMin = std::min(cvpMin, value(idx::CVPLINE));
            cvpMax = std::max(cvpMax, value(idx::CVPLINE));
            plethMax = std::max({plethMax, value(idx::PLETH), value(idx::PLETHLINE)});
            intensityMax = std::max(intensityMax, value(idx::PULSE_INTENSITY));
            if (value(idx::ABP_SYNC) > 0.0f) ++syncTicks;
        }
        if (c.pulse) {
            EXPECT_GT(syncTicks, 0) << "rhythm " << c.rhythm;
            EXPECT_GT(intensityMax, 0.0f) << "rhythm " << c.rhythm;
            EXPECT_GT(artMax - artMin, 20.0f) << "rhythm " << c.rhythm;
            EXPECT_GT(plethMax, 50.0f) << "rhythm " << c.rhythm;
        } else {
            EXPECT_EQ(syncTicks, 0) << "rhythm " << c.rhythm;
            EXPECT_EQ(intensityMax, 0.0f) << "rhythm " << c.rhythm;
            EXPECT_LT(artMax - artMin, 0.01f) << "rhythm " << c.rhythm;
            EXPECT_LT(paMax - paMin, 0.01f) << "rhythm " << c.rhythm;
            EXPECT_LT(cvpMax - cvpMin, 0.01f) << "rhythm " << c.rhythm;
            EXPECT_LE(plethMax, 0.0f) << "rhythm " << c.rhythm;
        }
    }
}

// The interval history holds at most its limit, however short the interval; the ECG model's
// start from a restored HRPM of any size returns.
TEST(IntervalHistory, PrefillAndUpdateStayBounded) {
    modeltest::initLibraryOnce();
    for (float interval : {1e-3f, 1e-30f, 0.5f, 12.0f, 800.0f, 6000.0f, 1e9f}) {
        PeakDetector d{};
        ASSERT_EQ(initIntervalPeakDetectorDefaults(&d), 0);
        ASSERT_EQ(prefillIntervalHistory(&d, interval), 0) << interval;
        EXPECT_LE(d.history.count, PEAK_HISTORY_MAX_ENTRIES) << interval;
        EXPECT_LE(d.historyTotalMs, d.spanMs) << interval;
        for (int i = 0; i < 2000; ++i) updateIntervalHistory(&d, 0.0f, nullptr);
        EXPECT_LE(d.history.count, PEAK_HISTORY_MAX_ENTRIES) << interval;
        freeIntervalPeakDetector(&d);
    }
    PeakDetector d{};
    ASSERT_EQ(initIntervalPeakDetectorDefaults(&d), 0);
    EXPECT_EQ(prefillIntervalHistory(&d, kNaN), -1);
    EXPECT_EQ(prefillIntervalHistory(&d, kInf), -1);
    ASSERT_EQ(prefillIntervalHistory(&d, 800.0f), 0);
    EXPECT_EQ(d.history.count, 7);  // unchanged by the bound
    freeIntervalPeakDetector(&d);

    for (float hrpm : {1e-3f, 1e-30f, 5000.0f, kInf, kNaN}) {
        PatientPhysiology* p = createPatientWithDefaults(0);
        ASSERT_NE(p, nullptr);
        for (DataBlock* b : {&p->current, &p->model, &p->exchange}) storePatientValue(b->value[idx::HRPM], hrpm);
        BaseModel* ecg = createCRECGModel(1, ModelExecutionSpec{1, 1});
        ecg->attachPatient(p);
        ecg->initialize();  // returns
        modeltest::runTick(*ecg);
        delete ecg;
        destroyPatient(p);
    }
}

// Drug lists replaced, drugs given, values written, snapshots taken and restored, all from their
// own threads against a running standard adult (run it under the tsan preset).
TEST(RunningAdult, DrugListsValuesAndSnapshotsFromSeveralThreads) {
    modeltest::initLibraryOnce();
    installPhysiologyModelCatalog();
    auto makeSet = [](std::vector<const char*> names, float volume) {
        auto* set = new DrugSet{};
        initDrugSet(set, DRUG_SET_CUSTOM);
        for (const char* name : names) {
            DrugRecord r{};
            std::strncpy(r.name, name, sizeof r.name - 1);
            std::strncpy(r.name2, name, sizeof r.name2 - 1);
            r.unitScale = 1;
            r.k1 = 0.5f;
            r.k2 = 0.05f;
            r.k3 = 0.005f;
            r.a1 = 0.6f;
            r.a2 = 0.3f;
            r.volume = volume;
            r.ke0 = 0.9f;
            r.effect[0] = 0.1f;
            r.ceiling = 10.0f;
            normalizeDrugEffect(&r);
            set->records.insert(&set->records, -1, &r);
        }
        set->count = set->records.count;
        return set;
    };
    DrugSet* lists[2] = {makeSet({"Adrug", "Bdrug", "Xdrug"}, 10.0f), makeSet({"Zdrug", "Xdrug"}, 12.0f)};
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(createModelEngine(p, nullptr), 0);
    ASSERT_EQ(setPatientDrugSet(p, DRUG_SET_CUSTOM, lists[0]), 0);
    ASSERT_EQ(startPatient(p), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // list replacement
        for (int i = 0; i < 200 && !stop; ++i) {
            setPatientDrugSet(p, DRUG_SET_CUSTOM, lists[i % 2]);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {  // drugs given and read
        const char* names[] = {"Adrug", "Bdrug", "Xdrug", "Zdrug"};
        for (int i = 0; i < 400 && !stop; ++i) {
            administerDrugByName(p, names[i % 4], i % 2 == 0 ? DRUG_BOLUS : DRUG_INFUSION, 1.0f);
            float level = 0.0f;
            readPatientDrugState(p, names[(i + 1) % 4], 3, &level);
            DrugRecord r{};
            if (getDrugRecordByName(p, names[(i + 2) % 4], &r) == 0) {
                EXPECT_STREQ(r.name, names[(i + 2) % 4]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {  // values written, weight included
        for (int i = 0; i < 400 && !stop; ++i) {
            writeValue(p, idx::PATIENTWEIGHT, 60.0f + static_cast<float>(i % 20), CHANGE_CHANGED);
            writeValue(p, idx::FIO2, 21.0f + static_cast<float>(i % 10), CHANGE_CHANGED);
            writeValue(p, idx::PEEP, i % 3 == 0 ? kNaN : 5.0f, CHANGE_CHANGED);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {  // snapshots, restores, listings
        for (int i = 0; i < 40 && !stop; ++i) {
            PatientSnapshot* s = createPatientSnapshot(p);
            if (s != nullptr) {
                if (i % 8 == 7) restorePatientSnapshot(p, s);
                freePatientSnapshot(s);
            }
            ORVAArray list{};
            initORVAArrayOf<DrugIndexEntry>(&list, 8, 8);
            listPatientDrugs(p, &list);
            freeORVAArray(&list);
            ORVAArray published{};
            initORVAArrayOf<PublishedDrugLevel>(&published, 8, 8);
            copyPublishedDrugStates(p, &published);
            freeORVAArray(&published);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (std::thread& t : threads) t.join();
    stop = true;
    EXPECT_EQ(stopPatient(p), 0);
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        EXPECT_TRUE(std::isfinite(loadPatientValue(p->exchange.value[i]))) << i;
    }
    EXPECT_EQ(destroyPatient(p), 0);
    for (DrugSet* set : lists) {
        freeDrugSet(set);
        delete set;
    }
}

}  // namespace engine_robustness_test
