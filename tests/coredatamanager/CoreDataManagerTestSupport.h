// Shared set-up of the core data manager tests: the physiology library with the real model
// catalog, a manager of this core service (id base 0x00050000) and active patients with a real
// physiology engine whose timer does not run unless a test starts it.
#pragma once

#include "ModelFactory.h"
#include "Models.h"
#include "ORVACoreDataManager.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cdmtest {

constexpr int32_t kIdBase = 0x00050000;

inline void initPhysiologyOnce() {
    static const int result = [] {
        int r = com_kelmo::model::initPhysiologyLibrary();
        com_kelmo::model::installPhysiologyModelCatalog();
        return r;
    }();
    ASSERT_EQ(result, 0);
}

inline ORVACoreDataManager* makeManager(int32_t patients = 0) {
    ORVACoreDataManager* cdm = allocORVACoreDataManager();
    CoreDataManagerInit init{kIdBase, patients, patients, 0, 0, nullptr};
    if (cdmInit(cdm, &init) != 0) {
        cdmDestroy(cdm);
        return nullptr;
    }
    return cdm;
}

// A physiology record of patient type 0 with its models built, not started.
inline PatientPhysiologyRecord* makePhysiology() {
    PatientPhysiologyRecord* p = com_kelmo::model::createPatientWithDefaults(0);
    if (p != nullptr && com_kelmo::model::createModelEngine(p, nullptr) != 0) {
        com_kelmo::model::destroyPatient(p);
        return nullptr;
    }
    return p;
}

inline uint32_t codeOf(const char* name) {
    int32_t period = 0;
    return static_cast<uint32_t>(com_kelmo::model::getIdentifierModelInfo(name, &period));
}

inline float physiologyValue(PatientPhysiologyRecord* p, const char* name) {
    float v = 0.0f;
    com_kelmo::model::readPatientValue(p, codeOf(name), &v);
    return v;
}

// Sets a value in every block of the physiology, as a model output would appear.
inline void setPhysiologyValue(PatientPhysiologyRecord* p, const char* name, float value) {
    uint32_t code = codeOf(name);
    int32_t flag = 0;
    com_kelmo::model::ValueBatch batch{1, &code, nullptr, &value, nullptr};
    (void)flag;
    com_kelmo::model::writePatientValuesAllBlocks(p, &batch);
    // The exchange write marks the value changed; models would clear it on their next publish.
    com_kelmo::model::storeChangeFlag(p->changeFlags.flag[code & 0xFFFF], 0);
}

inline int32_t physiologyFlag(PatientPhysiologyRecord* p, const char* name) {
    return com_kelmo::model::loadChangeFlag(p->changeFlags.flag[codeOf(name) & 0xFFFF]);
}

inline float storeValue(ORVACoreManagerPatient* patient, const char* name, PatientDataAttributes* attributes = nullptr) {
    const int32_t index = cmpFindVariableIndex(patient, name);
    float v = -12345.0f;
    EXPECT_EQ(cmpGetVariableValue(&patient->variables, index, &v, attributes), 0) << name;
    return v;
}

}  // namespace cdmtest
