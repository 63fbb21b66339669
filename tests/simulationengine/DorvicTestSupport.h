// An engine with the Dorvic module attached to the stand-in patient, its own shared block name,
// and the sound, eye and data-exchange threads stopped so a test drives their cycles itself with
// a clock and random source of its own.
#pragma once

#include "EngineTestSupport.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEDorvicControls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace setest {

inline std::string uniqueDorvicBlockName() {
    static std::atomic<int> next{0};
    return "pellamar-test-dorvic-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// Clock in microseconds since 1970 and scripted uniform draws (then `fallback`).
struct FakeDorvicEnvironment {
    int64_t nowUs = 1700000000LL * 1000000LL;
    std::deque<float> draws;
    float fallback = 0.5f;
    static int64_t now(void* c) { return static_cast<FakeDorvicEnvironment*>(c)->nowUs; }
    static float uniform(void* c) {
        auto* e = static_cast<FakeDorvicEnvironment*>(c);
        if (e->draws.empty()) return e->fallback;
        const float r = e->draws.front();
        e->draws.pop_front();
        return r;
    }
    SEDorvicEnvironment environment() { return SEDorvicEnvironment{now, uniform, this}; }
    void advanceMs(int64_t ms) { nowUs += ms * 1000; }
};

struct DorvicFixture {
    std::string block;
    EngineFixture f;
    FakeDorvicEnvironment env;
    SEControlComponent* airway = nullptr;
    SEControlComponent* eye = nullptr;
    SEControlComponent* lcwm = nullptr;
    SEControlComponent* sound = nullptr;
    SEControlComponent* x = nullptr;
    bool attached = false;

    // `threads`: the engine's scheduler and the components' own threads keep running.
    // `refused`: patient variables (bound names) the stand-in patient does not have.
    explicit DorvicFixture(bool threads = false, std::vector<std::string> refused = {})
        : block(setBlockName()), f(0, threads, 511) {
        f.patient.acceptAll = true;
        f.patient.refused = std::move(refused);
        f.patient.variables["MAP"].value = 90.0f;  // awake: consciousness category 0
        attached = f.attach() == 0;
        SEControlComponentArray* array = &f.engine->componentArray;
        airway = findSEControlComponent(array, "Dorvic Airway Control");
        eye = findSEControlComponent(array, "Dorvic Eye Control");
        lcwm = findSEControlComponent(array, "Dorvic Lung & Chestwall Control");
        sound = findSEControlComponent(array, "Dorvic Sound Control");
        x = findSEControlComponent(array, "Dorvic Data Exchange Control");
        if (!threads && sound != nullptr && eye != nullptr && x != nullptr) {
            for (SEControlComponent* c : {sound, eye, x}) {
                stopSEControlComponentThread(c);
                const SEDorvicEnvironment e = env.environment();
                setSEDorvicEnvironment(c, &e);
            }
            set("UAOBST", 1.0f);  // a free upper airway
            set("HW_SNDREADY", 1.0f);
            pass();
            beginDorvicSoundControl(sound);
            beginDorvicEyeControl(eye);
        }
    }
    bool ready() const { return attached && airway && eye && lcwm && sound && x; }

    static std::string setBlockName() {
        std::string name = uniqueDorvicBlockName();
        EXPECT_EQ(setSEDorvicBlockName(name.c_str()), 0);
        return name;
    }
    static std::string bound(const char* alias) {
        // The tables are built once by the first engine; a name may be asked for before that.
        buildSEDataTables();
        bindSEDataTable();
        const SEDataItem* row = findSEDataItemByAlias(alias);
        EXPECT_TRUE(row != nullptr && row->binding != nullptr) << alias;
        return row != nullptr && row->binding != nullptr ? std::string(row->binding->name) : std::string(alias);
    }
    void set(const char* alias, float value) { f.write(bound(alias).c_str(), value, SEP_ORIGIN_CORE); }
    float get(const char* alias, int32_t* flag = nullptr) { return f.item(bound(alias).c_str(), flag); }
    int32_t bits(const char* alias) { return seDorvicFloatToBits(get(alias)); }
    void pass() { runSEControlComponentArrayPass(&f.engine->componentArray); }
    void setPass(const char* alias, float value) {
        set(alias, value);
        pass();
    }
};

}  // namespace setest
