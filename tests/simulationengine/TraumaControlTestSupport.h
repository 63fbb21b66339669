// A product module compiled on an attached engine, with the component-array thread and the
// components' own threads stopped, so a test drives the input passes (and the needle drain)
// itself. Items are named as the components name them (item names); the fixture resolves the
// patient's bound names.
#pragma once

#include "EngineTestSupport.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASETraumaControls.h"

#include <gtest/gtest.h>

#include <string>

namespace setest {

inline std::string boundName(const char* alias) {
    const SEDataItem* row = findSEDataItemByAlias(alias);
    EXPECT_TRUE(row != nullptr && row->binding != nullptr) << alias;
    return row == nullptr || row->binding == nullptr ? std::string(alias) : std::string(row->binding->name);
}

struct AttachedModule {
    EngineFixture f;
    explicit AttachedModule(int32_t moduleId, std::vector<std::string> refusedAliases = {})
        : f(0, false, moduleId) {
        f.patient.acceptAll = true;
        for (const std::string& alias : refusedAliases) f.patient.refused.push_back(boundName(alias.c_str()));
    }
    // Attaches (compiling the module) and stops the threads the attach started.
    void attach() {
        ASSERT_EQ(f.attach(), 0);
        stopSEControlComponentArray(&f.engine->componentArray);
    }
    SEControlComponent* component(const char* displayName) {
        return findSEControlComponent(&f.engine->componentArray, displayName);
    }
    // A value from the patient or the mannequin.
    void set(const char* alias, float value) { f.write(boundName(alias).c_str(), value, SEP_ORIGIN_CORE); }
    void pass() { runSEControlComponentArrayPass(&f.engine->componentArray); }
    float get(const char* alias, int32_t* flag = nullptr) { return f.item(boundName(alias).c_str(), flag); }
    // Marks the item unchanged, so a later write shows in its flag.
    void settle(const char* alias) {
        const int32_t id = f.sepIdOf(boundName(alias).c_str());
        float v = 0.0f;
        getSEPatientItemValue(f.sep, &v, id, nullptr);
        setSEPatientItemValue(f.sep, id, v, 0, -2);
    }
};

}  // namespace setest
