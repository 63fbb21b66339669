// An engine attached to the stand-in patient with one product module compiled, its component
// array and component threads stopped, so a test drives the array passes and the event
// monitors itself. Items are named by their SE item names (aliases); events are read from what
// the engine sent to the core service.
#pragma once

#include "EngineTestSupport.h"
#include "ORVASEControlComponentEntrance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace setest {

struct SentEvent {
    int32_t code = -1;
    std::vector<uint32_t> words;  // the payload: source id, patient id, body
    int32_t intAt(size_t i) const { return static_cast<int32_t>(words.at(i)); }
    float floatAt(size_t i) const {
        float f;
        const uint32_t w = words.at(i);
        std::memcpy(&f, &w, 4);
        return f;
    }
};

struct ClinicalFixture {
    EngineFixture f;
    int seen = 0;

    explicit ClinicalFixture(int32_t moduleId, std::vector<std::string> refusedAliases = {})
        : f(0, false, moduleId) {
        f.patient.acceptAll = true;
        for (const std::string& alias : refusedAliases) f.patient.refused.push_back(bound(alias.c_str()));
        EXPECT_EQ(f.attach(), 0);
        EXPECT_EQ(stopSEControlComponentArray(&f.engine->componentArray), 0);
    }

    static std::string bound(const char* alias) {
        const SEDataItem* row = findSEDataItemByAlias(alias);
        EXPECT_TRUE(row != nullptr && row->binding != nullptr) << alias;
        return row != nullptr && row->binding != nullptr ? row->binding->name : std::string();
    }
    SEControlComponent* component(const char* name) { return findSEControlComponent(&f.engine->componentArray, name); }
    void set(const char* alias, float value) { f.write(bound(alias).c_str(), value, SEP_ORIGIN_CORE); }
    float item(const char* alias) { return f.item(bound(alias).c_str()); }
    void pass() { runSEControlComponentArrayPass(&f.engine->componentArray); }
    // Sets the item and runs one pass of the array.
    void change(const char* alias, float value) {
        set(alias, value);
        pass();
    }

    // The next event the engine sent (waits a generous while for it to arrive).
    SentEvent next() {
        SentEvent e;
        EXPECT_TRUE(f.patient.waitSent(seen + 1)) << "no event after " << seen;
        if (f.patient.sentCount() <= seen) return e;
        const SentMessage m = f.patient.sentAt(seen++);
        e.code = m.code;
        for (size_t at = 12; at + 4 <= m.bytes.size(); at += 4) e.words.push_back(beWord(&m.bytes[at]));
        return e;
    }
    // Reads every event sent so far: a defibrillation of a new value is sent as a marker, and
    // the events up to it are skipped.
    void drain() {
        static float marker = 5000.0f;
        marker += 1.0f;
        pass();  // what is pending goes out before the marker's own pass
        change("HW_DEFIB", marker);
        for (int i = 0; i < 64; ++i) {
            const SentEvent e = next();
            if (e.code == -1 || (e.code == SIM_EVENT_DEFIBRILLATION && e.floatAt(2) == marker)) return;
        }
        ADD_FAILURE() << "the marker event never came";
    }
    // Asserts that nothing was sent since the last event read: a defibrillation of a new value
    // is sent as a marker and must be the next event.
    void expectNothingSent(const std::string& what) {
        static float marker = 1000.0f;
        marker += 1.0f;
        change("HW_DEFIB", marker);
        const SentEvent e = next();
        EXPECT_EQ(e.code, SIM_EVENT_DEFIBRILLATION) << what;
        if (e.code == SIM_EVENT_DEFIBRILLATION) {
            EXPECT_EQ(e.floatAt(2), marker) << what;
        }
    }
};

}  // namespace setest
