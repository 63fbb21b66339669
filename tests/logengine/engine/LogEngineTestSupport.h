// A stand-in for the core service and an engine built for one test.
#pragma once

#include "LogProtoTestSupport.h"
#include "ORVAArray.h"
#include "ORVACoreServiceGateway.h"
#include "ORVALogEngine.h"
#include "ORVAApplicationProtocol.h"
#include "ORVASimulationProtocol.h"
#include "ScenarioProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace logtest {

struct Delivery {
    std::vector<AddressBlock> targets;
    Bytes message;
};

// Records what the engine asks of the core service.
struct FakeCoreLink : LogEngineCoreLink {
    struct State {
        std::mutex lock;
        int32_t id = 0x00050000;
        int32_t gatewayId = 7;
        int32_t gatewayKind = 0;
        int32_t gatewayProtocol = 0;
        std::string gatewayName;
        Bytes acceptedProtocols;
        bool phySet = false;
        std::vector<Delivery> deliveries;
        int deliverResult = 0;
        std::vector<LogDeliveryResult> failures;
        std::vector<LEGSPatientEntry> patients;
        int patientsResult = 0;
        // patient sessions
        int32_t nextHandle = 3;
        bool refuseSessions = false;
        std::map<int32_t, std::unique_ptr<std::atomic<float>[]>> sessionValues;  // by handle
        std::vector<int32_t> closedHandles;
        std::vector<std::pair<std::string, int32_t>> subscribed;  // name, period
        std::set<std::string> unknownNames;                       // their subscription fails
        std::map<std::string, float> currentValues;               // answered with the result
        std::map<std::string, int32_t> ids;                        // granted ids by name
        bool failSubscriptions = false;  // the patient is gone: every subscription fails
        // {system, patient} at a patient's stop, by {id, life}: the life is the count of the id's
        // start events up to the patient's own, 1 for the id's first.
        std::map<std::pair<int32_t, uint32_t>, std::array<float, 2>> stoppedTimes;
        // A refusal in the middle of a patient's subscriptions: the subscription calls after the
        // first `grantedCalls` are refused (-1: none is), counted in `refusedCalls`; at the first
        // refusal the times in `stopAtRefusal` join stoppedTimes (the patient's stop reaching the
        // core service meanwhile, which keeps its times).
        int32_t grantedCalls = -1;
        int32_t refusedCalls = 0;
        std::map<std::pair<int32_t, uint32_t>, std::array<float, 2>> stopAtRefusal;
    };
    State* state;
    explicit FakeCoreLink(State* s) : state(s) {}
    int32_t coreServiceId() override { return state->id; }
    int32_t addGateway(const ComponentGatewayRecord& r) override {
        std::lock_guard<std::mutex> hold(state->lock);
        state->gatewayKind = r.kind;
        state->gatewayProtocol = r.protocolId;
        state->gatewayName = r.name;
        state->phySet = r.phy != nullptr;
        state->acceptedProtocols.clear();
        for (int32_t i = 0; r.acceptedProtocols != nullptr && i < r.acceptedProtocols->count; ++i) {
            state->acceptedProtocols.push_back(
                *static_cast<uint8_t*>(r.acceptedProtocols->get(r.acceptedProtocols, i)));
        }
        return state->gatewayId;
    }
    int deliver(int32_t, XServiceMessage* message, const std::vector<AddressBlock>& targets,
                std::vector<LogDeliveryResult>* results) override {
        std::lock_guard<std::mutex> hold(state->lock);
        state->deliveries.push_back(
            {targets, Bytes(message->message.data, message->message.data + message->message.length)});
        *results = state->failures;
        return state->deliverResult;
    }
    int patients(int32_t, std::vector<LEGSPatientEntry>* out) override {
        std::lock_guard<std::mutex> hold(state->lock);
        *out = state->patients;
        return state->patientsResult;
    }
    int32_t openPatientSession(ORVALogEngine*, int32_t, int32_t count, std::atomic<float>** values) override {
        std::lock_guard<std::mutex> hold(state->lock);
        if (state->refuseSessions) return -1;
        const int32_t handle = state->nextHandle++;
        auto array = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) array[i].store(0.0f);
        *values = array.get();
        state->sessionValues[handle] = std::move(array);
        return handle;
    }
    int closePatientSession(int32_t handle) override {
        std::lock_guard<std::mutex> hold(state->lock);
        state->closedHandles.push_back(handle);
        return state->sessionValues.erase(handle) == 1 ? 0 : -1;
    }
    // Ids are granted in the order names are first seen, from 0.
    int subscribeVariables(int32_t, int32_t, const std::vector<LogVariableRequest>& requests,
                           std::vector<LogVariableResult>* results) override {
        std::lock_guard<std::mutex> hold(state->lock);
        results->clear();
        if (state->failSubscriptions) return -1;
        if (state->grantedCalls >= 0) {
            if (state->grantedCalls == 0) {
                if (state->refusedCalls++ == 0) state->stoppedTimes.insert(state->stopAtRefusal.begin(), state->stopAtRefusal.end());
                return -1;
            }
            --state->grantedCalls;
        }
        for (const LogVariableRequest& r : requests) {
            const std::string name(r.name, strnlen(r.name, sizeof r.name));
            state->subscribed.emplace_back(name, r.period);
            if (state->unknownNames.count(name) != 0) continue;
            auto [it, added] = state->ids.emplace(name, static_cast<int32_t>(state->ids.size()));
            LogVariableResult result{};
            result.id = it->second;
            result.period = r.period;
            auto v = state->currentValues.find(name);
            result.value = v == state->currentValues.end() ? 0.0f : v->second;
            std::memcpy(result.name, r.name, sizeof result.name);
            results->push_back(result);
        }
        return 0;
    }
    int stoppedPatientTimes(int32_t patientId, uint32_t life, float times[2]) override {
        std::lock_guard<std::mutex> hold(state->lock);
        auto it = state->stoppedTimes.find({patientId, life});
        if (it == state->stoppedTimes.end()) return -1;
        times[0] = it->second[0];
        times[1] = it->second[1];
        return 0;
    }
};

// An initialised engine attached to a FakeCoreLink; its threads are started only on request.
struct TestEngine {
    FakeCoreLink::State core;
    ORVALogEngine* engine = allocORVALogEngine();
    ORVALogEngineGeneralService* service = nullptr;
    explicit TestEngine(int32_t coreServiceId = 0x00050000) {
        core.id = coreServiceId;
        LogEngineSettings settings{coreServiceId, coreServiceId, 5000};
        EXPECT_EQ(initORVALogEngine(engine, &settings), 0);
        EXPECT_EQ(attachORVALogEngineCoreService(engine, std::make_unique<FakeCoreLink>(&core)), 0);
        service = getEngineGeneralService(engine);
    }
    ~TestEngine() {
        releaseLogEnginePatientManager(&engine->patientManager);
        stopORVALogEngineGeneralService(service);
        releaseORVALogGenerator(&engine->generator);
        releaseORVALogEngineGeneralService(service);
        releaseORVAPhyChannel(&engine->endpoint);
        delete engine;
    }
    LogSubscriberRegistry* registry() { return &service->subscribers; }
    ORVALogEnginePatient* manager() { return &engine->patientManager; }
    // The id the stand-in granted for a variable, or -1.
    int32_t idOf(const std::string& name) {
        std::lock_guard<std::mutex> hold(core.lock);
        auto it = core.ids.find(name);
        return it == core.ids.end() ? -1 : it->second;
    }
    // The next message the engine sent towards the core service (queue 1), or nothing.
    Bytes sent() {
        Bytes buffer(LOG_MESSAGE_BUFFER_SIZE);
        ORVADataXBarMessage m{nullptr, buffer.data(), LOG_MESSAGE_BUFFER_SIZE};
        ORVAPhyChannel* channel = &engine->endpoint;
        // The endpoint's reads wait for a message: look whether there is one first.
        int n = -1;
        {
            std::lock_guard<std::mutex> hold(channel->event1.lock);
            if (channel->queue1.count > 0) n = 0;
        }
        if (n == -1) return {};
        n = readORVAPhyChannel(channel, 1, &m);
        return n > 0 ? Bytes(buffer.begin(), buffer.begin() + n) : Bytes{};
    }
};

// A client's address block and its reply form.
inline AddressBlock clientAddress(uint32_t agent) { return AddressBlock{{agent, 1, 2, 0x13000000u, 0xFFFFFFFFu, 0xFFFFFFFFu}}; }
inline AddressBlock replyForm(const AddressBlock& a) {
    AddressBlock r{};
    swapXServiceAddress(&r, &a);
    return r;
}

// A log-protocol message from a client in the inter-service form the engine's gateway receives:
// `encode` writes it through the log agent of an inter-service tree (conversion type 0), then the
// client's address goes into the envelope.
template <typename Encode>
Bytes clientMessage(const AddressBlock& from, Encode encode) {
    NestedTree tree;
    Bytes buffer(LOG_MESSAGE_BUFFER_SIZE);
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t n = encode(tree.log(), buffer.data(), &capacity);
    if (n <= 0) return {};
    XServiceMessage m{};
    m.message = {nullptr, buffer.data(), n};
    if (insertXServiceMessageAddress(&tree.top, 0, &m, &from) != 0) return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

inline Bytes registerRequest(const AddressBlock& from, int32_t id, int32_t sourceCode) {
    return clientMessage(from, [&](ProtocolAgentNode* log, uint8_t* b, int32_t* cap) {
        const int32_t data[2] = {8, sourceCode};
        LogServiceDescriptor d{data, id};
        int32_t type = 0;
        return encodeLogClass96Msg1(log, &type, &d, b, cap);
    });
}
inline Bytes unregisterRequest(const AddressBlock& from, int32_t id) {
    return clientMessage(from, [&](ProtocolAgentNode* log, uint8_t* b, int32_t* cap) {
        LogServiceDescriptor d{nullptr, id};
        int32_t type = 0;
        return encodeLogClass96Msg2(log, &type, &d, b, cap);
    });
}
// 96/3 (subscribe) or 96/4 (unsubscribe): {id, patient, n, classes} in network order.
inline Bytes classListRequest(const AddressBlock& from, int32_t code, int32_t id, int32_t patient,
                              uint32_t n, const Bytes& classes) {
    return clientMessage(from, [&](ProtocolAgentNode* log, uint8_t* b, int32_t* cap) {
        const Bytes payload = words({uint32_t(id), uint32_t(patient), n}) + classes;
        std::memcpy(b, payload.data(), payload.size());
        return wrapLogMessage(log, LOG_CLASS_SERVICE, code, b, int32_t(payload.size()), cap, 0);
    });
}

inline int dispatch(TestEngine& t, Bytes message) {
    if (message.empty()) return -2;
    return dispatchLogEngineMessage(t.service, message.data(), int32_t(message.size()));
}

// The last word of a reply, in network order.
inline int32_t lastWord(const Bytes& b) {
    if (b.size() < 4) return -2;
    const size_t i = b.size() - 4;
    return int32_t(uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3]);
}

// A sender's tree: the inter-service agent above the application, scenario and simulation
// protocol agents, each with its event class.
struct EventSender {
    ProtocolAgentNode top{};
    EventSender() {
        initInterServiceProtocolAgent(&top, nullptr);
        add(APP_PROTOCOL_ID, appProtoInitEventAgent);
        add(SCE_PROTOCOL_ID, initSceProtoEventAgent);
        add(SIM_PROTOCOL_ID, initSimProtoEventAgent);
    }
    ~EventSender() { protocolAgentRelease(&top); }
    void add(uint8_t id, int (*initEvents)(ProtocolAgentNode*, void*)) {
        ProtocolAgentNode protocol{};
        const ProtocolAgentDescriptor d{id, -1, -1, nullptr, 0};
        protocolAgentInit(&protocol, &d);
        ProtocolAgentNode events{};
        initEvents(&events, nullptr);
        protocolAgentAddChild(&protocol, &events);
        protocolAgentAddChild(&top, &protocol);
    }
    // The event with its payload (network order) from `from`, as the gateway receives it.
    Bytes message(uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload, const AddressBlock& from) {
        ProtocolAgentNode* agent = protocolAgentFindChild(protocolAgentFindChild(&top, protocol), eventClass);
        if (agent == nullptr) return {};
        Bytes buffer(LOG_MESSAGE_BUFFER_SIZE);
        std::memcpy(buffer.data(), payload.data(), payload.size());
        int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
        if (agent->wrap(agent, PROTOCOL_ID_NONE, code, buffer.data(), int32_t(payload.size()), &capacity, 0) == -1)
            return {};
        XServiceMessage m{};
        m.message = {nullptr, buffer.data(), capacity};
        if (insertXServiceMessageAddress(&top, 0, &m, &from) != 0) return {};
        buffer.resize(static_cast<size_t>(m.message.length));
        return buffer;
    }
};

}  // namespace logtest
