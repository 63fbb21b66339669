// A core service whose general service and core data manager are stand-ins, and an engine
// registered with it. The gateway, its engine sessions, engine agents and the engine's channel
// are the real ones; the stand-in keeps a small patient with named variables, answers the
// gateway API's subscribe, publish and change calls, and records every message the engine sends
// to the core service.
#pragma once

#include <algorithm>

#include "ORVAApplicationProtocol.h"
#include "ORVACSCompService.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceGateway.h"
#include "ORVADataIdentifier.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ORVACoreDataGeneralService {
    int32_t id = 0;
};

namespace setest {

constexpr int32_t kCoreServiceId = 5;
constexpr int32_t kPatient = (kCoreServiceId << 16) | 3;

// One message the engine sent, as the gateway's dispatch saw it.
struct SentMessage {
    std::vector<uint8_t> bytes;  // the simulation-protocol message below the inter-service level
    AddressBlock address;
    // Simulator event fields when the message is an event: code and the three payload words.
    int32_t code = -1;
    uint32_t word[3] = {};
};

struct Variable {
    int32_t index;
    float value;
};

struct PatientStandIn {
    std::mutex lock;
    ORVACoreDataGeneralService general;
    std::map<int32_t, ORVAService*> services;
    std::map<std::string, Variable> variables;  // of the patient kPatient
    std::vector<SentMessage> sent;
    std::vector<std::vector<SEPatientUpdateEntry>> changes;  // one per csGatewayUpdate call
    std::vector<uint32_t> changeWords;
    int opens = 0, closes = 0, agentsStarted = 0, agentsStopped = 0, agentsReleased = 0;
    bool failClose = false;
    // Names the patient does not hold yet become new variables (value 0) when the real built-in
    // identifier table knows them, as a real patient's would; any other name is refused and kept
    // in `unknownAsked`, so a component that binds to a name no patient has cannot pass here.
    bool acceptAll = false;
    std::vector<std::string> refused;       // names never subscribed or published
    std::vector<std::string> unknownAsked;  // names asked for that no built-in identifier has
    int32_t nextIndex = 20;
    CoreServiceGateway* gateway = nullptr;
    std::vector<int32_t> otherPatients;  // found as well (they share the variables; never subscribed)
    // The patient list the gateway API hands out: id -> state (5 running, 7 paused).
    std::map<int32_t, int32_t> listed{{kPatient, 5}};
    // Run once (then cleared) inside the next session open or subscribe call, before it is
    // answered: where a real core data manager holds the patient's lock.
    std::function<void()> duringSessionOpen;
    std::function<void()> duringSubscribe;

    int sentCount() {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(sent.size());
    }
    // Waits (generous bound) until at least n messages were sent; the last one's copy.
    bool waitSent(int n) {
        for (int i = 0; i < 1000 && sentCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sentCount() >= n;
    }
    SentMessage sentAt(int i) {
        std::lock_guard<std::mutex> g(lock);
        return sent.at(static_cast<size_t>(i));
    }
    size_t changeCount() {
        std::lock_guard<std::mutex> g(lock);
        return changes.size();
    }
};

inline PatientStandIn*& standIn() {
    static PatientStandIn* s = nullptr;
    return s;
}

inline uint32_t beWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

namespace fake {
inline ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) { return &standIn()->general; }
inline int ok(ORVACoreDataGeneralService*) { return 0; }
inline int setName(ORVACoreDataGeneralService*, const char*) { return 0; }
inline int32_t getId(ORVACoreDataGeneralService*) { return kCoreServiceId; }
inline int registerService(ORVACoreDataGeneralService*, int32_t type, ORVAService* service) {
    std::lock_guard<std::mutex> g(standIn()->lock);
    standIn()->services[type] = service;
    return type;
}
inline int unregister(ORVACoreDataGeneralService*, int32_t type) {
    std::lock_guard<std::mutex> g(standIn()->lock);
    standIn()->services.erase(type);
    return 0;
}
inline ORVAService* serviceOf(int32_t type) {
    std::lock_guard<std::mutex> g(standIn()->lock);
    auto it = standIn()->services.find(type);
    return it == standIn()->services.end() ? nullptr : it->second;
}
inline int32_t openSession(ORVACoreDataGeneralService*, int32_t type, const ORVASessionContext* c,
                           const ORVASessionRequest* r) {
    if (auto hook = std::exchange(standIn()->duringSessionOpen, nullptr)) hook();
    ORVAService* s = serviceOf(type);
    if (s == nullptr || s->openSession == nullptr) return -1;
    const int slot = s->openSession(s, c, r);
    if (slot < 0) return -1;
    ++standIn()->opens;
    return makeORVASessionHandle(type, slot);
}
inline int closeSession(ORVACoreDataGeneralService*, int32_t handle, const ORVASessionContext* c,
                        const ORVASessionRequest* r) {
    if (standIn()->failClose) return -1;
    ORVAService* s = serviceOf(getORVASessionServiceType(handle));
    if (s == nullptr || s->closeSession == nullptr) return -1;
    ++standIn()->closes;
    return s->closeSession(s, c, r) < 0 ? -1 : 0;
}
inline int findPatient(ORVACoreService*, int32_t patientId, CompServiceAttachRecord* record) {
    const auto& others = standIn()->otherPatients;
    if (patientId != kPatient && std::find(others.begin(), others.end(), patientId) == others.end()) return -1;
    record->summary = 0;
    record->patient = &standIn()->variables;
    return 0;
}
inline void* createAgent(ORVACoreService*, const GatewayPatientAgentRecord* record) {
    standIn()->gateway = record->gateway;
    return new GatewayPatientAgentRecord(*record);
}
inline int startAgent(void*) {
    ++standIn()->agentsStarted;
    return 0;
}
inline int stopAgent(void*) {
    ++standIn()->agentsStopped;
    return 0;
}
inline int releaseAgent(void* agent) {
    ++standIn()->agentsReleased;
    delete static_cast<GatewayPatientAgentRecord*>(agent);
    return 0;
}
// The next index of the session's 168 for a new variable: in order from nextIndex, then the free
// ones below it (the fixed variables keep theirs); -1 when all are taken.
inline int32_t freeIndex(PatientStandIn* p) {
    if (p->nextIndex < SE_PATIENT_VARIABLES) return p->nextIndex++;
    for (int32_t i = 0; i < SE_PATIENT_VARIABLES; ++i) {
        bool used = false;
        for (const auto& [name, v] : p->variables) used = used || v.index == i;
        if (!used) return i;
    }
    return -1;
}
inline std::map<std::string, Variable>::iterator lookUp(const std::string& name) {
    PatientStandIn* p = standIn();
    for (const std::string& r : p->refused)
        if (r == name) return p->variables.end();
    auto it = p->variables.find(name);
    if (it == p->variables.end() && p->acceptAll) {
        if (dataIdentifierFindByName(name.c_str()) == nullptr) {
            p->unknownAsked.push_back(name);
        } else if (const int32_t index = freeIndex(p); index >= 0) {
            it = p->variables.emplace(name, Variable{index, 0.0f}).first;
        }
    }
    return it;
}
// Request entries {period, 0, name[32]}; results {index, period, 0, value}.
inline int subscribe(ORVACoreService*, int32_t, const uint32_t*, int32_t patientId, void* names, ORVAArray* results) {
    auto* requests = static_cast<ORVAArray*>(names);
    if (patientId != kPatient || requests == nullptr || requests->elementSize != 40) return -1;
    if (auto hook = std::exchange(standIn()->duringSubscribe, nullptr)) hook();
    std::lock_guard<std::mutex> g(standIn()->lock);
    for (int32_t i = 0; i < requests->count; ++i) {
        const auto* e = static_cast<const uint8_t*>(requests->get(requests, i));
        const std::string name(reinterpret_cast<const char*>(e + 8), strnlen(reinterpret_cast<const char*>(e + 8), 32));
        auto it = lookUp(name);
        if (it == standIn()->variables.end()) continue;
        int32_t out[4] = {it->second.index, 0, 0, 0};
        std::memcpy(&out[1], e, 4);
        std::memcpy(&out[3], &it->second.value, 4);
        results->insert(results, -1, out);
    }
    return 0;
}
// Request entries {period, name[32]}; results {index, period, value}.
inline int publish(ORVACoreService*, int32_t, const uint32_t*, int32_t patientId, void* names, ORVAArray* results) {
    auto* requests = static_cast<ORVAArray*>(names);
    if (patientId != kPatient || requests == nullptr || requests->elementSize != 36) return -1;
    std::lock_guard<std::mutex> g(standIn()->lock);
    for (int32_t i = 0; i < requests->count; ++i) {
        const auto* e = static_cast<const uint8_t*>(requests->get(requests, i));
        const std::string name(reinterpret_cast<const char*>(e + 4), strnlen(reinterpret_cast<const char*>(e + 4), 32));
        auto it = lookUp(name);
        if (it == standIn()->variables.end()) continue;
        int32_t out[3] = {it->second.index, 0, 0};
        std::memcpy(&out[1], e, 4);
        std::memcpy(&out[2], &it->second.value, 4);
        results->insert(results, -1, out);
    }
    return 0;
}
// The patient list: one PatientListRecord per listed patient.
inline int patientList(ORVACoreService*, int32_t, const uint32_t*, void* list) {
    auto* out = static_cast<ORVAArray*>(list);
    if (out == nullptr || out->elementSize != static_cast<int32_t>(sizeof(PatientListRecord))) return -1;
    std::lock_guard<std::mutex> g(standIn()->lock);
    for (const auto& [id, state] : standIn()->listed) {
        PatientListRecord r{};
        r.id = id;
        r.state = state;
        out->insert(out, -1, &r);
    }
    return 0;
}
inline int change(ORVACoreService*, int32_t, const uint32_t* word, int32_t patientId, void* list) {
    auto* batch = static_cast<ORVAArray*>(list);
    if (patientId != kPatient || batch == nullptr) return -1;
    std::vector<SEPatientUpdateEntry> entries;
    for (int32_t i = 0; i < batch->count; ++i)
        entries.push_back(*static_cast<const SEPatientUpdateEntry*>(batch->get(batch, i)));
    std::lock_guard<std::mutex> g(standIn()->lock);
    standIn()->changes.push_back(entries);
    standIn()->changeWords.push_back(word != nullptr ? *word : 0xFFFFFFFFu);
    return 0;
}
// What the gateway hands on from the engine: the simulation-protocol level, headers in host
// order ({4, class, 0x7FFF, length}, {0, 127, code}), the payload big-endian.
inline int dispatch(ORVACoreService*, XServiceMessage* m, int, bool) {
    SentMessage s;
    s.bytes.assign(m->message.data, m->message.data + m->message.length);
    s.address = m->address;
    if (s.bytes.size() >= 12 && s.bytes[0] == 4 && s.bytes[1] == SIM_CLASS_EVENT) {
        uint16_t code;
        std::memcpy(&code, &s.bytes[10], 2);
        s.code = code;
        for (size_t i = 0; i < 3 && 12 + 4 * i + 4 <= s.bytes.size(); ++i) s.word[i] = beWord(&s.bytes[12 + 4 * i]);
    }
    std::lock_guard<std::mutex> g(standIn()->lock);
    standIn()->sent.push_back(s);
    return 0;
}
}  // namespace fake

// The engine started on a stand-in core service. The publication thread is stopped after the
// start unless `threads` is set, so a test drives the ticks itself.
struct EngineFixture {
    PatientStandIn patient;
    ORVACoreService* cs = nullptr;
    ORVASimulationEngine* engine = nullptr;
    ORVASimulationEnginePatient* sep = nullptr;

    explicit EngineFixture(int32_t mode = 0, bool threads = false, int32_t moduleId = 0) {
        standIn() = &patient;
        patient.variables = {{"HR", {7, 72.0f}}, {"MAP", {9, 0.0f}},
                             {"SAO2", {11, 97.0f}}, {"RR", {12, 0.0f}}};
        cs = coreServiceCreate();
        CoreServiceNeighbours n{};
        n.generalServiceCreate = fake::create;
        n.generalServiceDestroy = fake::ok;
        n.generalServiceStart = fake::ok;
        n.generalServiceSetName = fake::setName;
        n.generalServiceGetId = fake::getId;
        n.registerService = fake::registerService;
        n.unregisterService = fake::unregister;
        n.openServiceSession = fake::openSession;
        n.closeServiceSession = fake::closeSession;
        n.findPatient = fake::findPatient;
        n.createGatewayPatientAgent = fake::createAgent;
        n.startPatientDataAgent = fake::startAgent;
        n.stopPatientDataAgent = fake::stopAgent;
        n.releasePatientDataAgent = fake::releaseAgent;
        n.gatewayApi.subscribePatientVariables = fake::subscribe;
        n.gatewayApi.publishPatientVariables = fake::publish;
        n.gatewayApi.changePatientVariables = fake::change;
        n.gatewayApi.getPatientList = fake::patientList;
        n.dispatchFromEngine = fake::dispatch;
        CoreServiceInitRecord init{};
        init.word[0] = kCoreServiceId << 16;
        EXPECT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        EXPECT_EQ(coreServiceInit(cs, &init), 0);

        engine = allocORVASimulationEngine();
        ORVAArray modules{};
        initORVAArrayOf<SEModuleEntry>(&modules, 1, 0);
        const SEModuleEntry module{moduleId, {}};
        if (moduleId != 0) modules.insert(&modules, -1, &module);
        ORVASimulationEngineInit record{kCoreServiceId, mode, &modules, {}};
        EXPECT_EQ(initORVASimulationEngine(engine, &record), 0);
        freeORVAArray(&modules);
        EXPECT_EQ(attachORVASimulationEngineCoreService(engine, cs), 0);
        EXPECT_EQ(startORVASimulationEngine(engine), 0);
        sep = getORVASimulationEnginePatient(engine);
        if (!threads) stopSEPatientPublication(sep);
    }
    ~EngineFixture() {
        stopORVASimulationEngine(engine);
        coreServiceRelease(cs);
        coreServiceDelete(cs);
        releaseORVASimulationEngine(engine);
        standIn() = nullptr;
    }

    int32_t sepIdOf(const char* name) {
        const SEPatientDataInfo* item = findSEPatientItem(sep, name);
        return item == nullptr ? -1 : item->sepId;
    }
    float item(const char* name, int32_t* flag = nullptr, int32_t* origin = nullptr) {
        float v = -12345.0f;
        getSEPatientItemValue(sep, &v, sepIdOf(name), flag, origin);
        return v;
    }
    int write(const char* name, float value, int32_t origin = SEP_ORIGIN_ENGINE) {
        const int32_t id = sepIdOf(name);
        return writeSEPatientItems(sep, 1, &id, &value, origin);
    }
    // The patient agent's delivery of a change (flag 0) or a forced value (flag 2).
    int deliver(int32_t index, float value, bool forced = false) {
        const PatientValueChange change{index, value};
        const PatientAgentUpdate update{forced ? nullptr : &change, forced ? 0 : 1, forced ? &change : nullptr,
                                        forced ? 1 : 0};
        return engineAgentUpdate(coreServiceGetSimulationGateway(cs), kPatient, &update);
    }
    int attach() {
        const int32_t id = kPatient;
        return attachORVASimulationEnginePatient(engine, &id);
    }
};

// An application event (category 3) as the core service sends it to the engine: wrapped by the
// application protocol's own encoder below an inter-service header, big-endian on the wire.
inline std::vector<uint8_t> appEvent(int32_t code, std::vector<uint32_t> body, const AddressBlock& address) {
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    // Inter-service header {8, 1, 0x7FFF, length}, the address, {0, 3, 0x7FFF}, {0, 127, code}.
    const uint32_t length = uint32_t(32 + 8 + 4 * body.size());
    auto put = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) buffer[at + size_t(b)] = uint8_t(v >> (24 - 8 * b));
    };
    buffer[0] = 8;
    buffer[1] = 1;
    buffer[2] = 0x7F;
    buffer[3] = 0xFF;
    put(4, length);
    for (int i = 0; i < 6; ++i) put(8 + 4 * size_t(i), address.word[i]);
    buffer[32] = 0;
    buffer[33] = APP_CATEGORY_EVENT;
    buffer[34] = 0x7F;
    buffer[35] = 0xFF;
    buffer[36] = 0;
    buffer[37] = 127;
    buffer[38] = uint8_t(code >> 8);
    buffer[39] = uint8_t(code);
    for (size_t i = 0; i < body.size(); ++i) put(40 + 4 * i, body[i]);
    buffer.resize(length);
    return buffer;
}

inline uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// The sender of the events below, and an event dispatched through the engine's tree as its
// receive thread does.
inline const AddressBlock kSender{{0x03000002u, 0x00050001u, 0x44u, 0x11000000u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
inline int dispatchEvent(EngineFixture& f, int32_t code, std::vector<uint32_t> body) {
    std::vector<uint8_t> m = appEvent(code, std::move(body), kSender);
    const int32_t total = int32_t(m.size());
    m.resize(PROTOCOL_MESSAGE_BUFFER_SIZE);
    return segsDispatchMessage(&f.engine->generalService, m.data(), total);
}

}  // namespace setest
