// Shared set-up of the drug and PK tests: drug records, a static drug set and a patient whose
// engine holds the PK model (and block-shaped lung, LA and CTG models for snapshot restores).
#pragma once

#include "DrugSet.h"
#include "PKModel.h"
#include "PatientDrugs.h"
#include "PhysiologyTestSupport.h"
#include "pk.h"

#include <cstring>
#include <string>
#include <vector>

namespace pktest {

using namespace com_kelmo::model;

inline DrugRecord drugRecord(const char* name, float k1, float k2, float k3, float a1, float a2, float volume,
                             float ke0) {
    DrugRecord r{};
    std::strncpy(r.name, name, sizeof r.name - 1);
    std::memcpy(r.name2, r.name, sizeof r.name);
    std::memcpy(r.name3, r.name, sizeof r.name);
    r.unitScale = 1000;
    r.k1 = k1;
    r.k2 = k2;
    r.k3 = k3;
    r.a1 = a1;
    r.a2 = a2;
    r.volume = volume;
    r.ke0 = ke0;
    r.ceiling = 10.0f;
    return r;
}

// A three-compartment drug with a slow third compartment and an effect-site delay.
inline DrugRecord slowDrug(const char* name) { return drugRecord(name, 0.5f, 0.05f, 0.005f, 0.6f, 0.3f, 12.5f, 0.9f); }
// A drug whose compartments settle within minutes (slowest time constant 2 min).
inline DrugRecord fastDrug(const char* name) { return drugRecord(name, 2.0f, 1.0f, 0.5f, 0.5f, 0.3f, 10.0f, 1.0f); }

// A static (uncached) drug set of normalised records.
class TestDrugSet {
public:
    explicit TestDrugSet(std::vector<DrugRecord> records) {
        initDrugSet(&set, DRUG_SET_SYSTEM);
        for (DrugRecord& r : records) {
            normalizeDrugEffect(&r);
            set.records.insert(&set.records, -1, &r);
        }
        set.count = set.records.count;
    }
    ~TestDrugSet() { freeDrugSet(&set); }
    TestDrugSet(const TestDrugSet&) = delete;
    TestDrugSet& operator=(const TestDrugSet&) = delete;
    DrugSet set{};
};

// A patient of type 0 with defaults (PATIENTWEIGHT 70) whose engine holds the PK model (uid 11,
// 120 ms group) and block-shaped LCWM, PGE, DAG, LA and CTG models; `drugs` is its set 0.
class PKPatient {
public:
    explicit PKPatient(std::vector<DrugRecord> drugs, bool withPK = true)
        : catalog(makeCatalog()), set(std::move(drugs)),
          holder(0, registrations(withPK), &catalog) {
        patient = holder.patient;
        if (patient != nullptr) {
            setPatientDrugSet(patient, DRUG_SET_SYSTEM, &set.set);
            if (withPK) pk()->initialize();
        }
    }

    PKModel* pk() const { return static_cast<PKModel*>(holder.engine->findModel(11)); }
    ModelSlot* slot() const { return patient->modelSlots[MODEL_PK]; }
    // One PK tick (120 ms of patient time).
    void step(int n = 1) const {
        for (int i = 0; i < n; ++i) pk()->runPhaseA();
    }
    PKState* state(const char* name) const { return pkStateOf(pk()->findDrug(name)); }
    float level(const char* name, int kind) const {
        float v = -1.0f;
        readPatientDrugState(patient, name, kind, &v);
        return v;
    }
    void setAllBlocks(int32_t index, float value) const {
        uint32_t code = testmodels::codeOf(index);
        float v = value;
        ValueBatch batch{1, &code, nullptr, &v, nullptr};
        writePatientValuesAllBlocks(patient, &batch);
    }

    PatientPhysiology* patient = nullptr;

private:
    static ModelCatalog makeCatalog() {
        ModelCatalog c = testmodels::shapedCatalog();
        c.create[MODEL_PK] = &createPKModel;
        return c;
    }
    static std::vector<testmodels::Registration> registrations(bool withPK) {
        std::vector<testmodels::Registration> r = {{MODEL_PGE, 8, 1, 1}, {MODEL_DAG, 10, 1, 1}, {MODEL_LCWM, 12, 1, 1},
                                                   {MODEL_LA, 22, 1, 1}, {MODEL_CTG, 23, 1, 1}};
        if (withPK) r.push_back({MODEL_PK, 11, 1, 2});
        return r;
    }

    ModelCatalog catalog;
    TestDrugSet set;
    testmodels::PatientWithModels holder;
};

}  // namespace pktest
