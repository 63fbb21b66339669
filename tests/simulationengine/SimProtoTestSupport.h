// Byte builders, agent trees and fake engine services shared by the simulation engine tests.
#pragma once

#include "ORVAInterServiceProtocol.h"
#include "ORVASimulationEngineServices.h"
#include "ORVASimulationProtocol.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Big-endian words, as they travel with conversion type 0.
inline Bytes word(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes words(std::initializer_list<uint32_t> vs) {
    Bytes out;
    for (uint32_t v : vs) {
        Bytes w = word(v);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}
inline uint32_t bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline Bytes text(const std::string& s, size_t size) {
    Bytes out(s.begin(), s.end());
    out.resize(size, 0);
    return out;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline uint32_t hostWord(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The 12-byte stand-alone header on the wire.
inline Bytes wireHeader(uint8_t simClass, uint16_t code, uint32_t total) {
    return Bytes{4, simClass, 0x7F, 0xFF} + word(total) + Bytes{0, 127, uint8_t(code >> 8), uint8_t(code)};
}

// A leaf message {class, 127, code, length} + payload as a decoder is handed it, in a buffer of
// exactly that size.
struct LeafMessage {
    Bytes data;
    ORVADataXBarMessage message{};
    LeafMessage(uint8_t simClass, uint16_t code, const Bytes& payload) {
        const uint32_t length = uint32_t(8 + payload.size());
        data = Bytes{simClass, 127, uint8_t(code), uint8_t(code >> 8)} +
               Bytes{uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)} + payload;
        message.data = data.data();
        message.length = static_cast<int32_t>(data.size());
    }
    Bytes payload() const { return Bytes(data.begin(), data.begin() + message.length); }
};

inline const MessageEntry* findRow(int32_t simClass, int32_t code) {
    int32_t n = 0;
    const MessageEntry* t = simProtoMessageTable(simClass, &n);
    for (int32_t i = 0; i < n; ++i)
        if (t[i].code == code) return &t[i];
    return nullptr;
}

// The protocol agent standing alone (the RHM form).
struct StandAloneTree {
    ProtocolAgentNode agent{};
    explicit StandAloneTree(void* context = nullptr) { initSimulationProtocolAgent(&agent, context); }
    ~StandAloneTree() { protocolAgentRelease(&agent); }
    StandAloneTree(const StandAloneTree&) = delete;
    StandAloneTree& operator=(const StandAloneTree&) = delete;
};

// The protocol agent below an inter-service agent (the general service's form). `sim` is the
// live protocol agent inside the tree.
struct NestedTree {
    ProtocolAgentNode top{};
    ProtocolAgentNode* sim = nullptr;
    explicit NestedTree(void* context = nullptr) {
        initInterServiceProtocolAgent(&top, context);
        ProtocolAgentNode scratch{};
        initSimulationProtocolAgent(&scratch, context);
        protocolAgentAddChild(&top, &scratch);
        sim = protocolAgentFindChild(&top, SIM_PROTOCOL_ID);
    }
    ~NestedTree() { protocolAgentRelease(&top); }
    NestedTree(const NestedTree&) = delete;
    NestedTree& operator=(const NestedTree&) = delete;
};

// A simulation-engine patient and general service as the engine services see them: a store of
// named items and a record of every write and send.
struct FakeEngine {
    struct Write {
        int32_t sepId;
        float value;
        int32_t origin;
    };
    std::map<std::string, int32_t> items;  // bound name -> SEPID
    std::vector<Write> writes;
    std::vector<Bytes> sent;
    std::vector<AddressBlock> sentAddresses;
    ProtocolAgentNode* top = nullptr;
    int32_t sendResult = 0;  // 0: the length sent
    bool hasPatient = true;

    static FakeEngine* of(void* p) { return static_cast<FakeEngine*>(p); }
    static ProtocolAgentNode* topAgent(void* gs) { return of(gs)->top; }
    static int32_t send(void* gs, XServiceMessage* m) {
        FakeEngine* e = of(gs);
        e->sent.emplace_back(m->message.data, m->message.data + m->message.length);
        e->sentAddresses.push_back(m->address);
        return e->sendResult != 0 ? e->sendResult : m->message.length;
    }
    static void* patientOf(void* gs) { return of(gs)->hasPatient ? gs : nullptr; }
    static int32_t findItem(void* patient, const char* name) {
        auto it = of(patient)->items.find(name);
        return it == of(patient)->items.end() ? -1 : it->second;
    }
    static int writeItems(void* patient, int32_t n, const int32_t* ids, const float* values, int32_t origin) {
        for (int32_t i = 0; i < n; ++i) of(patient)->writes.push_back({ids[i], values[i], origin});
        return 0;
    }
    static SEEngineServices services() { return {topAgent, send, patientOf, findItem, writeItems}; }
};

// Installs the fake engine's operations for the life of a test.
struct EngineServicesScope {
    EngineServicesScope() {
        SEEngineServices s = FakeEngine::services();
        registerSEEngineServices(&s);
    }
    ~EngineServicesScope() { registerSEEngineServices(nullptr); }
};

}  // namespace simtest
