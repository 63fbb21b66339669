// A synchronous bench for physiology models: a patient with default values, an engine whose
// catalog holds the factory entries the test gives, and the patient's 12 ms and 120 ms groups.
// The test registers models and links as a wiring would, then drives the real engine tick by
// tick (ModelEngine::runTick), setting patient variables between ticks. No threads, no clocks.
#pragma once

#include "BaseModel.h"
#include "DataIdentifier.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelExecutionGroup.h"
#include "Models.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

namespace modelbench {

using namespace com_kelmo::model;

class ModelBench {
public:
    // entries: {model type, factory callback} the engine may build.
    ModelBench(std::initializer_list<std::pair<int32_t, ModelFactoryCallback>> entries, int32_t patientType = 0) {
        static const int library = initPhysiologyLibrary();
        EXPECT_EQ(library, 0);
        for (const auto& [type, create] : entries) {
            catalog.create[type] = create;
        }
        patient = createPatientWithDefaults(patientType);
        if (patient == nullptr) {
            ADD_FAILURE() << "no patient";
            return;
        }
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // destroyed with the patient
        engine->registerExecutionGroup(new FixedExecutionGroup(1, 12));
        engine->registerExecutionGroup(new FixedExecutionGroup(2, 120));
    }
    ~ModelBench() { destroyPatient(patient); }
    ModelBench(const ModelBench&) = delete;
    ModelBench& operator=(const ModelBench&) = delete;

    void add(int32_t type, int32_t uid, int32_t subSteps, int32_t group) {
        engine->registerModel(type, uid, ModelExecutionSpec{subSteps, group});
    }
    // Attaches the models and initialises them from the patient's values; links made before
    // or after.
    void start() {
        engine->buildModels();
        engine->initializeAllModels();
    }

    // CHANGE (flag 1) and OVERRIDE (flag 2) of a patient variable by its identifier name or
    // its external name.
    int set(const char* name, float value) { return write(name, value, CHANGE_CHANGED); }
    int force(const char* name, float value) { return write(name, value, CHANGE_FORCED); }
    // The variable's value as exchanged with the rest of the program.
    float get(const char* name) const {
        const DataIdentifier* row = findPatientIdentifierByName(patient->type, name);
        EXPECT_NE(row, nullptr) << name;
        return row == nullptr ? 0.0f : loadPatientValue(patient->exchange.value[row->index]);
    }

    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            engine->runTick();
            ++ticks;
        }
    }
    // n ticks; `each` runs after every tick with the number of ticks run so far.
    void run(int n, const std::function<void(int)>& each) {
        for (int i = 0; i < n; ++i) {
            tick();
            each(ticks);
        }
    }

    template <typename T>
    T* model(int32_t uid) const {
        return dynamic_cast<T*>(engine->findModel(uid));
    }

    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    int ticks = 0;

private:
    int write(const char* name, float value, int32_t flag) {
        const DataIdentifier* row = findPatientIdentifierByName(patient->type, name);
        if (row == nullptr) {
            row = findPatientIdentifierByAlias(patient->type, name);
        }
        if (row == nullptr) {
            ADD_FAILURE() << "no identifier " << name;
            return -1;
        }
        uint32_t code = getIdentifierBlockCode(row->index);
        float v = value;
        int32_t f = flag;
        ValueBatch batch{1, &code, nullptr, &v, &f};
        return writePatientValues(patient, &batch);
    }
};

}  // namespace modelbench
