// Application commands as an instructor application sends them: message builders, a dispatch
// through a real application protocol tree whose handlers are the core service's, and a small
// core service around a real core data manager and a general service fake.
#pragma once

#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceActions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace apptest {

// A body in wire order (element code 0: big-endian words, names as bytes).
struct Body {
    std::vector<uint8_t> bytes;
    Body& w(int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        for (int s : {24, 16, 8, 0}) bytes.push_back(static_cast<uint8_t>(u >> s));
        return *this;
    }
    Body& f(float v) {
        int32_t i;
        std::memcpy(&i, &v, 4);
        return w(i);
    }
    Body& text(const std::string& s, size_t field = 0) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        for (size_t i = s.size(); i < field; ++i) bytes.push_back(0);
        return *this;
    }
    Body& raw(const std::vector<uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

// A standalone application message in host order headers (the tree converts nothing), body as
// given.
inline std::vector<uint8_t> message(uint8_t category, uint16_t code, const Body& body) {
    std::vector<uint8_t> m(12);
    m[0] = 1;
    m[1] = category;
    const uint16_t none = 0x7FFF;
    std::memcpy(&m[2], &none, 2);
    const auto length = static_cast<int32_t>(12 + body.bytes.size());
    std::memcpy(&m[4], &length, 4);
    m[8] = 0;
    m[9] = 127;
    std::memcpy(&m[10], &code, 2);
    m.insert(m.end(), body.bytes.begin(), body.bytes.end());
    return m;
}

// The same message as it travels inside a compound or condition body: generic header numbers
// in network order.
inline std::vector<uint8_t> wireMessage(uint8_t category, uint16_t code, const Body& body) {
    std::vector<uint8_t> m = message(category, code, body);
    const auto length = static_cast<uint32_t>(m.size());
    m[2] = 0x7F, m[3] = 0xFF;
    m[4] = static_cast<uint8_t>(length >> 24), m[5] = static_cast<uint8_t>(length >> 16);
    m[6] = static_cast<uint8_t>(length >> 8), m[7] = static_cast<uint8_t>(length);
    m[10] = static_cast<uint8_t>(code >> 8), m[11] = static_cast<uint8_t>(code);
    return m;
}

struct Result {
    int result = 0;
    int32_t length = 0;
    std::vector<uint8_t> data;  // what the record holds afterwards
    uint16_t replyCode() const {
        uint16_t c = 0;
        if (data.size() >= 12) std::memcpy(&c, &data[10], 2);
        return c;
    }
    uint8_t replyCategory() const { return data.size() >= 12 ? data[1] : 0; }
    // Body word i of a reply in network order (conversion type 0).
    int32_t netWord(size_t i) const {
        const uint8_t* p = &data[12 + 4 * i];
        return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
    }
    // Body word i of a reply in host order (conversion type 2).
    int32_t hostWord(size_t i) const {
        int32_t v;
        std::memcpy(&v, &data[12 + 4 * i], 4);
        return v;
    }
};

inline Result dispatch(ProtocolAgentNode* app, const std::vector<uint8_t>& m, uint32_t flags = 0,
                       uint32_t agent = 0x03000004) {
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    std::memcpy(buffer.data(), m.data(), m.size());
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(m.size())};
    for (auto& word : x.address.word) word = 0xFFFFFFFFu;
    x.address.word[0] = x.address.word[3] = agent;
    x.value = flags;
    Result r;
    r.result = protocolAgentUnwrap(app, &x.message, 0);
    r.length = x.message.length;
    if (r.length > 0) r.data.assign(buffer.begin(), buffer.begin() + r.length);
    return r;
}

inline int32_t eventCode(const gsfake::Delivery& d) {
    uint16_t c;
    std::memcpy(&c, d.data.data() + 10, 2);
    return c;
}
inline int32_t eventWord(const gsfake::Delivery& d, int index) {
    const uint8_t* p = d.data.data() + 12 + 4 * index;
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

// A core service of id base cdmtest::kIdBase: real core data manager, general service fake,
// the actions' record bound as the handlers' context and this module's handlers registered.
struct AppCore {
    gsfake::FakeCore core;
    CdmPatientOpsServices ops{};
    CSActionServices services{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionCoreService cs{};
    ProtocolAgentNode app{};
    std::vector<std::vector<int32_t>> subscriptions;  // {protocol, category}
    int32_t zepRequested = -1;

    static AppCore* of(void* c) { return static_cast<AppCore*>(c); }

    bool create(const ApplicationProtocolHandlers* extra = nullptr, int32_t patients = 0) {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager(patients);
        if (cdm == nullptr || !core.create(cdmtest::kIdBase >> 16, false)) return false;
        ops.generalService = &core.gs;
        if (cdmSetPatientOpsServices(cdm, &ops) != 0) return false;
        services.context = this;
        services.subscribeEvents = [](void* c, int32_t p, int32_t k, const AddressBlock*) {
            of(c)->subscriptions.push_back({p, k});
            return 0;
        };
        services.generalServiceHasPatients = [](void*) { return 0; };
        services.setZEPPatientType = [](void* c, const int32_t* type) {
            of(c)->zepRequested = *type;
            return -1;  // the setting stays as it is
        };
        cs = CSActionCoreService{cdmtest::kIdBase, cdm, &services};
        if (csAppProtoActionBind(nullptr, &cs) != 0 || registerCSAppProtoActions(extra) != 0) return false;
        return initApplicationProtocolAgent(&app, &cs) == 0;
    }
    ~AppCore() {
        protocolAgentRelease(&app);
        unregisterCSAppProtoActions();
        csAppProtoActionUnbind(&cs);
        if (cdm != nullptr) cdmDestroy(cdm);
    }
    Result send(uint8_t category, uint16_t code, const Body& body, uint32_t flags = 0) {
        return dispatch(&app, message(category, code, body), flags);
    }
    std::vector<int32_t> published() {
        std::vector<int32_t> out;
        for (const auto& d : core.published) out.push_back(eventCode(d));
        return out;
    }
};

}  // namespace apptest
