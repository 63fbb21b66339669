// A GNX engine attached to the stand-in patient with the delivery and neck-traction components
// driven by the test: their threads are stopped after the attach and each 100 ms of patient time
// is one call of their step functions. The birthing mechanism follows the delivery's commands;
// contractions are scripted; settings, usage rows and the wall clock are the test's.
#pragma once

#include "BirthMechanism.h"
#include "DbPatient.h"
#include "EngineTestSupport.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEGNXDelivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gnxtest {

struct UsageRow {
    std::string procedure;  // "write" or "max"
    std::string category;
    std::string item;
    float value;
};

struct World {
    std::mutex lock;
    std::vector<ChildBirthSetting> settings;
    int loadResult = 0;
    std::vector<UsageRow> usage;
    int64_t wallUs = 1700000000000000;
};
inline World*& world() {
    static World* w = nullptr;
    return w;
}

inline int loadSettings(int, ORVAArray* rows) {
    std::lock_guard<std::mutex> g(world()->lock);
    for (const ChildBirthSetting& s : world()->settings) rows->insert(rows, -1, &s);
    return world()->loadResult;
}
inline int writeUsage(const char* category, const char* item, float value, int) {
    std::lock_guard<std::mutex> g(world()->lock);
    world()->usage.push_back({"write", category, item, value});
    return 0;
}
inline int writeUsageMax(const char* category, const char* item, float value, int) {
    std::lock_guard<std::mutex> g(world()->lock);
    world()->usage.push_back({"max", category, item, value});
    return 0;
}
inline int64_t wallClock() { return world()->wallUs; }

inline ChildBirthSetting setting(const char* name, float value) {
    ChildBirthSetting s{};
    std::strncpy(s.name, name, sizeof s.name - 1);
    s.value = value;
    return s;
}

struct Event {
    int32_t code;
    int32_t first;
    int32_t second;
    bool operator==(const Event& o) const { return code == o.code && first == o.first && second == o.second; }
};
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.code << ", " << e.first << ", " << e.second << "}";
}

inline std::string bound(const char* alias) {
    const SEDataItem* row = findSEDataItemByAlias(alias);
    return row != nullptr && row->binding != nullptr ? row->binding->name : alias;
}

// Contractions of 60 s every 120 s, the first starting 5 s into the labour clock.
struct ContractionScript {
    float periodS = 120.0f;
    float durationS = 60.0f;
    float firstS = 5.0f;
    float amplitude = 50.0f;
};

struct GNXRig {
    World w;
    setest::EngineFixture f{0, false, 767};
    SEControlComponent* delivery = nullptr;
    SEControlComponent* neck = nullptr;
    GNXNeckTractionSampler sampler;
    BirthMechanism mechanism;
    ContractionScript contractions;
    bool scripted = true;
    float patientMs = 1000.0f;
    int cycles = 0;

    explicit GNXRig(std::vector<ChildBirthSetting> settings) {
        w.settings = std::move(settings);
        world() = &w;
        const GNXDeliveryHooks hooks{loadSettings, writeUsage, writeUsageMax, wallClock};
        setGNXDeliveryDefaultHooks(&hooks);
        // The patient has the variables of these two components (the gateway gives a session at
        // most 168): the module's other kinds fail their set-up, which the module survives.
        std::vector<const char*> aliases(kGNXDeliveryInputAliases, kGNXDeliveryInputAliases + GNX_DELIVERY_INPUT_COUNT);
        aliases.insert(aliases.end(), kGNXDeliveryOutputAliases, kGNXDeliveryOutputAliases + GNX_DELIVERY_OUTPUT_COUNT);
        for (const char* a : {"HW_NECK_TRACTION", "NECKT_FORCE", "NECKT_CLOCK", "NECKT_AVERAGE"}) aliases.push_back(a);
        for (const char* alias : aliases) {
            const std::string name = bound(alias);
            if (f.patient.variables.count(name) == 0)
                f.patient.variables.emplace(name, setest::Variable{f.patient.nextIndex++, 0.0f});
        }
        EXPECT_LT(f.patient.nextIndex, SE_PATIENT_VARIABLES);
        EXPECT_EQ(f.attach(), 0);
        delivery = findSEControlComponent(&f.engine->componentArray, "GNX Delivery Controls");
        neck = findSEControlComponent(&f.engine->componentArray, "Neck Traction");
        if (delivery == nullptr || neck == nullptr) {
            ADD_FAILURE() << "components missing";
            return;
        }
        // The test drives the cycles in place of the threads.
        stopSEControlComponentThread(delivery);
        stopSEControlComponentThread(neck);
        initGNXNeckTractionSampler(&sampler);
        f.sep->speed.store(1.0f);  // as a started patient (event 274) leaves it
        // A mother who can speak: breathing, oxygenated, perfused.
        for (auto [alias, value] : std::initializer_list<std::pair<const char*, float>>{
                 {"VTN", 450.0f}, {"TIN", 1.0f}, {"SAO2", 98.0f}, {"MAP", 85.0f}, {"SNDID_BREATH_HEAD", 3.0f}})
            set(alias, value);
        set("PATIENT_TIME", patientMs);
        initBirthMechanism(&mechanism, nullptr);
    }
    ~GNXRig() {
        detachORVASimulationEnginePatient(f.engine);
        setGNXDeliveryDefaultHooks(nullptr);
        world() = nullptr;
    }

    void set(const char* alias, float value) { f.write(bound(alias).c_str(), value, SEP_ORIGIN_CORE); }
    float get(const char* alias) { return f.item(bound(alias).c_str()); }
    DeliveryState& state() { return *getGNXDeliveryState(delivery); }

    // Starts the run; the mechanism is loaded where the delivery commands the baby to be.
    void begin() {
        ASSERT_EQ(beginGNXDeliveryRun(delivery), 0);
        loadBirthMechanismBaby(&mechanism, get("HW_TARGET_FETAL_STATION"), get("HW_TARGET_FETAL_ROTATION"));
        writeMechanism();
    }

    void writeMechanism() {
        BirthMechanismItem items[BIRTH_MECHANISM_OUTPUT_COUNT];
        const int32_t n = getBirthMechanismItems(&mechanism, items, BIRTH_MECHANISM_OUTPUT_COUNT);
        for (int32_t i = 0; i < n; ++i) set(items[i].name, items[i].value);
    }

    void script(float seconds) {
        const ContractionScript& c = contractions;
        const float k = std::floor((seconds - c.firstS) / c.periodS);
        const float start = c.firstS + k * c.periodS;
        const float end = start + c.durationS;
        const bool in = seconds >= start && seconds <= end;
        set("TLASP_F", seconds);
        set("CSTART_F", start / 60.0f);
        set("CEND_F", end / 60.0f);
        set("CAMPL_F", c.amplitude);
        set("IUP_F", in ? 10.0f + c.amplitude * std::sin(3.14159265f * (seconds - start) / c.durationS) : 10.0f);
    }

    // One 100 ms slice of patient time: the labour clock, the mechanism, the array pass, neck
    // traction, delivery.
    void cycle() {
        patientMs += 100.0f;
        ++cycles;
        set("PATIENT_TIME", patientMs);
        if (scripted) script(patientMs / 1000.0f);
        const char* const* names = birthMechanismInputNames();
        for (int32_t i = 0; i < BIRTH_MECHANISM_INPUT_COUNT; ++i)
            setBirthMechanismItem(&mechanism, names[i], get(names[i]));
        stepBirthMechanism(&mechanism, 0.1f);
        writeMechanism();
        runSEControlComponentArrayPass(&f.engine->componentArray);
        stepGNXNeckTraction(neck, &sampler);
        stepGNXDeliveryRun(delivery);
    }

    // Cycles until `done` holds (true) or the bound is reached (false).
    template <typename Done>
    bool runUntil(Done done, int bound) {
        for (int i = 0; i < bound; ++i) {
            if (done()) return true;
            cycle();
        }
        return done();
    }

    // The delivery events (14 to 26) sent so far, after waiting (bounded) for at least `atLeast`.
    std::vector<Event> events(size_t atLeast = 0) {
        std::vector<Event> out;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            out.clear();
            const int n = f.patient.sentCount();
            for (int i = 0; i < n; ++i) {
                setest::SentMessage m = f.patient.sentAt(i);
                if (m.code < 14 || m.code > 26 || m.bytes.size() < 28) continue;
                out.push_back({m.code, int32_t(setest::beWord(&m.bytes[20])), int32_t(setest::beWord(&m.bytes[24]))});
            }
            if (out.size() >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }

    std::vector<UsageRow> usage() {
        std::lock_guard<std::mutex> g(w.lock);
        return w.usage;
    }
};

inline std::vector<ChildBirthSetting> vertexSettings(float initialStation = 0.0f, float rotationType = 0.0f) {
    return {setting("DELIVERY_TYPE", 0.0f), setting("FETAL_PRESENTATION", 1.0f),
            setting("LB_ROTATION_TYPE", rotationType), setting("LB_INITIAL_STATION", initialStation)};
}

}  // namespace gnxtest
