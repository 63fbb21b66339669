// Shared set-up of the physiology framework tests: the library tables, a patient with an engine
// built from BlockShapedModels, and small batch helpers.
#pragma once

#include "IdentifierIndex.h"
#include "ModelEngine.h"
#include "Models.h"
#include "PatientPhysiology.h"
#include "TestModels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace testmodels {

inline void initLibraryOnce() {
    static const int result = com_kelmo::model::initPhysiologyLibrary();
    ASSERT_EQ(result, 0);
}

inline uint32_t codeOf(int32_t index) { return com_kelmo::model::getIdentifierBlockCode(index); }

// Writes one value with a change flag through the patient interface.
inline int writeOne(PatientPhysiology* p, uint32_t code, float value, int32_t flag) {
    float v = value;
    int32_t f = flag;
    ValueBatch batch{1, &code, nullptr, &v, &f};
    return writePatientValues(p, &batch);
}

inline float exchangeOf(PatientPhysiology* p, int32_t index) { return loadPatientValue(p->exchange.value[index]); }
inline int32_t flagOf(PatientPhysiology* p, int32_t index) { return loadChangeFlag(p->changeFlags.flag[index]); }
inline uint8_t dirtyOf(PatientPhysiology* p, int32_t block) {
    return std::atomic_ref<uint8_t>(p->changeFlags.dirty[block]).load();
}
inline bool isAllOnesNaN(float v) { return std::bit_cast<uint32_t>(v) == 0xFFFFFFFFu; }

struct Registration {
    int32_t type;
    int32_t uid;
    int32_t subSteps;
    int32_t group;
};

// A patient of `patientType` with defaults, whose engine (built on `catalog`) registers the
// given models and the groups 1 (12 ms) and 2 (120 ms).
class PatientWithModels {
public:
    PatientWithModels(int32_t patientType, const std::vector<Registration>& models, const ModelCatalog* catalog) {
        patient = createPatientWithDefaults(patientType);
        if (patient == nullptr) {
            return;
        }
        engine = new ModelEngine(patient, catalog);
        patient->engine = engine;
        for (const Registration& r : models) {
            engine->registerModel(r.type, r.uid, ModelExecutionSpec{r.subSteps, r.group});
        }
        engine->registerExecutionGroup(new FixedExecutionGroup(1, 12));
        engine->registerExecutionGroup(new FixedExecutionGroup(2, 120));
        engine->buildModels();
    }
    ~PatientWithModels() { destroyPatient(patient); }
    PatientWithModels(const PatientWithModels&) = delete;
    PatientWithModels& operator=(const PatientWithModels&) = delete;

    BlockShapedModel* model(int32_t uid) const { return static_cast<BlockShapedModel*>(engine->findModel(uid)); }

    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
};

}  // namespace testmodels
