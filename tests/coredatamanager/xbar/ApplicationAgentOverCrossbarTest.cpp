// An instructor application on 127.0.0.1 connects by plain TCP to the UI-client port (port base
// + 57) of a core service whose "CS Application Service" agents are application agents: it
// subscribes a running patient's variables (262 with handles) and its control variables (263),
// receives the published updates (code 8) and changes, overrides and resets a variable, which
// the patient then holds; fluids are accepted.
#include "ORVACoreServiceActions.h"
#include "ORVACoreServiceJoin.h"
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreService.h"
#include "ORVACoreServicePlugins.h"
#include "XBarTestCrossbar.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using namespace xbartest;

namespace {

using Bytes = std::vector<uint8_t>;

// The general service's component table, as the core service's start-up drives it.
std::map<int32_t, ServiceComponentDescriptor> g_components;
ORVACoreService* g_cs = nullptr;
gsfake::FakeCore* g_core = nullptr;

ORVACoreDataGeneralService* gsCreate(ORVACoreService*, const CoreServiceInitRecord*) { return &g_core->gs; }
int gsDestroy(ORVACoreDataGeneralService*) { return 0; }
int32_t gsId(ORVACoreDataGeneralService*) { return cdmtest::kIdBase; }
int gsRegisterComponent(ORVACoreDataGeneralService*, const ServiceComponentDescriptor* d) {
    if (g_components.count(d->type) != 0) return -1;
    g_components[d->type] = *d;
    return 0;
}
ServiceComponentDescriptor* gsFindComponent(ORVACoreDataGeneralService*, int32_t type) {
    auto it = g_components.find(type);
    return it == g_components.end() ? nullptr : &it->second;
}
int gsStartComponents(ORVACoreDataGeneralService*, ORVADataXBarContext* crossbar) {
    for (auto& [type, d] : g_components) {
        if (d.started == 1) continue;
        d.started = 1;
        d.service = d.create(g_cs, nullptr, crossbar);
        if (d.service == nullptr) return -1;
    }
    return 0;
}
ORVAService* gsFindService(ORVACoreDataGeneralService* gs, int32_t type) {
    ServiceComponentDescriptor* d = gsFindComponent(gs, type);
    return d == nullptr ? nullptr : d->service;
}
int gsQueue(ORVACoreDataGeneralService*, int32_t, int32_t) { return 0; }

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t wordAt(const uint8_t* p, int ec) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    protocolWordToHost(&v, ec);
    return v;
}
Bytes frame(uint32_t kind, uint32_t code, const int32_t addressing[4], const Bytes& body) {
    Bytes b;
    put32(b, static_cast<uint32_t>(32 + body.size()));
    put32(b, 32);
    put32(b, kind);
    put32(b, code);
    for (int i = 0; i < 4; ++i) put32(b, static_cast<uint32_t>(addressing[i]));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
bool readExact(int s, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{s, POLLIN, 0};
        if (::poll(&pf, 1, 20000) <= 0) return false;
        const ssize_t r = ::recv(s, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
// The next frame of `kind` (keep-alives skipped): its body and element code.
bool readFrame(int s, uint32_t kind, Bytes* body, int* ec = nullptr) {
    for (int i = 0; i < 50; ++i) {
        uint8_t head[32];
        if (!readExact(s, head, 32)) return false;
        const uint32_t total = get32(head);
        if (get32(head + 4) != 32 || total < 32 || total > 10218) return false;
        body->assign(total - 32, 0);
        if (!body->empty() && !readExact(s, body->data(), body->size())) return false;
        if (get32(head + 8) != kind) continue;
        if (kind == 3 && body->size() >= 4 && get32(body->data()) == 3) continue;
        const int code = static_cast<int>(get32(head + 12));
        // Element code 2 travels as big-endian 32-bit words: back to the sender's layout.
        if (kind == 0 && code == 2) {
            for (size_t k = 0; k + 4 <= body->size(); k += 4) {
                const uint32_t w = get32(body->data() + k);
                std::memcpy(body->data() + k, &w, 4);
            }
        }
        if (ec != nullptr) *ec = code;
        return true;
    }
    return false;
}
// The application code of a received standalone message.
uint32_t codeOf(const Bytes& m, int ec) {
    if (m.size() < 12) return 0xFFFFFFFFu;
    uint8_t h[12];
    std::memcpy(h, m.data(), 12);
    protocolHeaderToHost(h, ec);
    protocolSubHeaderToHost(h + 8, ec);
    uint16_t code;
    std::memcpy(&code, h + 10, 2);
    return code;
}
Bytes appMessage(uint8_t category, uint16_t code, const Bytes& body) {
    Bytes m{1, category, 0x7F, 0xFF};
    put32(m, static_cast<uint32_t>(12 + body.size()));
    m.insert(m.end(), {0, 127, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
    m.insert(m.end(), body.begin(), body.end());
    return m;
}
void putName(Bytes& b, const char* name) {
    char n[32] = {};
    std::snprintf(n, sizeof n, "%s", name);
    b.insert(b.end(), n, n + 32);
}
void putFloat(Bytes& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(b, v);
}

class ApplicationAgentOverCrossbar : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = cdmtest::makePhysiology();
        patientId = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(patientId, INT_MAX);
        g_components.clear();
        g_core = &core;
        ORVACoreDataGeneralServiceHooks hooks = gsfake::FakeCore::hooks();
        hooks.sendGroup = nullptr;
        GeneralServiceCreateRecord r{};
        r.nodeId = cdmtest::kIdBase;
        r.coreService = &core;
        r.peerCapacity = 8;
        r.hooks = &hooks;
        ASSERT_EQ(cdgsCreate(&core.gs, &r), 0);

        uint32_t group = 0;
        uint16_t groupPort = 0;
        ownGroup(&group, &groupPort);
        ASSERT_TRUE(node.init(0x35, group, groupPort, false));
        portBase = freePort(SOCK_STREAM) - 57;
        const uint32_t loopback = kLoopback;
        ASSERT_EQ(openORVADataXBarNudeClientDaemon(node.x, &loopback, static_cast<uint16_t>(portBase + 57)),
                  ORVA_PHY_SLOT_NUDE_CLIENT);

        g_cs = cs = coreServiceCreate();
        CoreServiceNeighbours n{};
        n.generalServiceCreate = gsCreate;
        n.generalServiceDestroy = gsDestroy;
        n.generalServiceGetId = gsId;
        n.registerComponent = gsRegisterComponent;
        n.findComponent = gsFindComponent;
        n.startComponents = gsStartComponents;
        n.findService = gsFindService;
        n.queueAgentEvent = gsQueue;
        ASSERT_EQ(cdmFillAgentNeighbours(&n), 0);
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        init.word[0] = cdmtest::kIdBase;
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(coreServiceSetDataXBar(cs, node.x, false), 0);
        ASSERT_EQ(coreServiceSetCoreDataManager(cs, cdm, false), 0);
        ASSERT_EQ(registerCSApplicationServicePlugin(cs), 0);
        ASSERT_EQ(coreServiceStart(cs, nullptr), 0);
        service = gsFindService(nullptr, 3);
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(startORVADataXBar(node.x), 0);
    }
    void TearDown() override {
        com_kelmo::model::stopPatient(physiology);
        if (client >= 0) ::close(client);
        if (service != nullptr) {
            for (int32_t i = 0; i < CS_PLUGIN_MAX_AGENTS; ++i) appServicePluginDisconnect(service, nullptr, i);
            gsFindComponent(nullptr, 3)->destroy(service);
            delete service;
        }
        node.release();
        EXPECT_EQ(coreServiceRelease(cs), 0);
        coreServiceDelete(cs);
        g_cs = nullptr;
        cdgsDestroy(&core.gs);
        g_core = nullptr;
        cdmDestroy(cdm);
    }
    int32_t openSession() {
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(static_cast<uint16_t>(portBase + 57));
        if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
        if (!waitFor([&] { return node.connectionCount() == 1; }, 60000000)) return -1;
        const int32_t addressing[4] = {-1, -1, kClientConnection, -1};
        Bytes request;
        for (int32_t w : {0, 0, kClientConnection, 5, 3}) put32(request, static_cast<uint32_t>(w));
        const Bytes f = frame(3, 2, addressing, request);
        if (::send(client, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) return -1;
        Bytes accept;
        if (!readFrame(client, 3, &accept) || accept.size() != 28 || get32(accept.data()) != 1) return -1;
        return static_cast<int32_t>(get32(accept.data() + 16));
    }
    bool send(const Bytes& message) {
        const int32_t addressing[4] = {-1, -1, kClientConnection, -1};
        const Bytes data = frame(0, 0, addressing, message);
        return ::send(client, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
    }
    // The next application message of `code` (published updates are counted on the way).
    bool next(uint32_t code, Bytes* out, int* ec) {
        for (int i = 0; i < 500; ++i) {
            if (!readFrame(client, 0, out, ec)) return false;
            const uint32_t got = codeOf(*out, *ec);
            if (got == 8) ++updates;
            if (got == code) return true;
        }
        return false;
    }
    float value(const char* name, int32_t* flag) {
        PatientDataAttributes a{};
        const float v = cdmtest::storeValue(cdmFindPatient(cdm, patientId), name, &a);
        *flag = a.flag;
        return v;
    }

    static constexpr int32_t kClientConnection = 78;
    gsfake::FakeCore core;
    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    int32_t patientId = INT_MAX;
    TestCrossbar node;
    int32_t portBase = 0;
    ORVACoreService* cs = nullptr;
    ORVAService* service = nullptr;
    int client = -1;
    int updates = 0;
};

TEST_F(ApplicationAgentOverCrossbar, SubscribeUpdatesAndChangesOverTheUiClientPort) {
    ASSERT_GE(openSession(), 0);
    ASSERT_TRUE(waitFor([&] { return countORVAServiceAgents(service) == 1; }));
    CSServiceAgent* agent = findServiceAgentByAddress(cs, 3 << 24);
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(getCSAppServiceAgent(agent), nullptr) << "the plugin's agent is an application agent";

    // Code 6: HR on change and CO every 1.2 s.
    Bytes body;
    put32(body, static_cast<uint32_t>(patientId));
    put32(body, 2);
    put32(body, 0), put32(body, 0), putName(body, "HR");
    put32(body, 1200000), put32(body, 0), putName(body, "CO");
    ASSERT_TRUE(send(appMessage(2, 6, body)));
    Bytes reply;
    int ec = -1;
    ASSERT_TRUE(next(262, &reply, &ec));
    ASSERT_EQ(reply.size(), 12u + 8u + 2u * 48u);
    EXPECT_EQ(wordAt(reply.data() + 12, ec), static_cast<uint32_t>(patientId));
    EXPECT_EQ(wordAt(reply.data() + 16, ec), 2u);
    const uint32_t hrHandle = wordAt(reply.data() + 20, ec);
    EXPECT_LT(hrHandle, 512u);
    EXPECT_LT(wordAt(reply.data() + 68, ec), 512u);
    EXPECT_EQ(wordAt(reply.data() + 72, ec), 1200000u);

    // Code 7: HR as a control variable.
    body.clear();
    put32(body, static_cast<uint32_t>(patientId));
    put32(body, 1);
    put32(body, 120000), putName(body, "HR");
    ASSERT_TRUE(send(appMessage(2, 7, body)));
    ASSERT_TRUE(next(263, &reply, &ec));
    ASSERT_EQ(reply.size(), 12u + 8u + 44u);
    const uint32_t controlHandle = wordAt(reply.data() + 20, ec);
    ASSERT_LT(controlHandle, 512u);

    // The patient runs: published updates (code 8) arrive, HR among them.
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    bool hrSeen = false;
    for (int i = 0; i < 100 && !hrSeen; ++i) {
        ASSERT_TRUE(next(8, &reply, &ec));
        const uint32_t n = wordAt(reply.data() + 20, ec);
        for (uint32_t k = 0; k < n && 24 + 8 * (k + 1) <= reply.size(); ++k)
            hrSeen |= wordAt(reply.data() + 24 + 8 * k, ec) == hrHandle;
    }
    EXPECT_TRUE(hrSeen);

    // CHANGE, OVERRIDE and RESET of HR reach the running patient: the change is taken, the
    // override pins the value (flag 2) against the physiology, the reset releases it.
    struct Step {
        uint32_t modeWord;
        float value;
    };
    const Step steps[] = {{0, 97.0f}, {2, 55.0f}, {3, 0.0f}};
    for (const Step& s : steps) {
        body.clear();
        put32(body, static_cast<uint32_t>(patientId));
        put32(body, s.modeWord);
        put32(body, 1);
        put32(body, controlHandle), putFloat(body, s.value);
        ASSERT_TRUE(send(appMessage(2, 8, body)));
        int32_t flag = -1;
        const auto reached = [&] {
            const float v = value("HR", &flag);
            if (s.modeWord == 0) return v == s.value;
            if (s.modeWord == 2) return v == s.value && flag == 2;
            return flag != 2;
        };
        EXPECT_TRUE(waitFor(reached, 20000000))
            << "mode word " << s.modeWord << ": HR " << value("HR", &flag) << " flag " << flag;
    }
    // Fluids (mode word 0x10000) are accepted and the connection stays served.
    body.clear();
    put32(body, static_cast<uint32_t>(patientId));
    put32(body, 0x10000);
    put32(body, 1);
    put32(body, controlHandle), putFloat(body, 250.0f);
    ASSERT_TRUE(send(appMessage(2, 8, body)));
    const int before = updates;
    ASSERT_TRUE(next(8, &reply, &ec));
    EXPECT_GT(updates, before);
}

// The relay of the log engine's records to the applications that subscribed over the log
// protocol, with the application layer's own services: the record is published with its protocol
// headers in host order (its body is already in network order) and the application's live agent
// gets it wholly in network order; an address that names no live agent is reported unreachable
// (status 2), so the log engine drops that subscriber.
TEST_F(ApplicationAgentOverCrossbar, RelayedRecordsReachTheApplicationsConnection) {
    ASSERT_GE(openSession(), 0);
    ASSERT_TRUE(waitFor([&] { return countORVAServiceAgents(service) == 1; }));
    CSActionServices services = cdmApplicationActionServices(cs);
    ASSERT_NE(services.relayHeadersToNetwork, nullptr);
    CSActionCoreService actions{cdmtest::kIdBase, cdm, &services};
    CSRequestHeader header{};
    resetXServiceAddress(&header.address);

    Bytes body;
    put32(body, 0x70000001u);
    putName(body, "O'Brien's record");
    const Bytes onTheWire = appMessage(3, 112, body);
    Bytes published = onTheWire;  // headers in host order, as the log engine publishes
    ASSERT_EQ(protocolAgentHeaderToHost(nullptr, published.data(), static_cast<int32_t>(published.size()), 0), 0);
    ASSERT_NE(published, onTheWire);
    CSRelayMessage message{published.data(), static_cast<int32_t>(published.size()), {}, 0};
    resetXServiceAddress(&message.address);
    ORVAArray addresses{}, failures{};
    ASSERT_EQ(initORVAArrayOf<AddressBlock>(&addresses, 2, 0), 0);
    ASSERT_EQ(initORVAArrayOf<CSRelayResult>(&failures, 2, 0), 0);
    for (uint32_t agent : {3u << 24, (3u << 24) | 5u}) {
        AddressBlock a{};
        resetXServiceAddress(&a);
        a.word[0] = agent;
        a.word[3] = agent;
        addresses.insert(&addresses, -1, &a);
    }
    EXPECT_EQ(csaRelayMessage(&actions, &header, &message, &addresses, &failures), -1) << "one target unreachable";
    ASSERT_EQ(failures.count, 1);
    CSRelayResult failed;
    std::memcpy(&failed, failures.get(&failures, 0), sizeof failed);
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.address[0], (3u << 24) | 5u);

    bool arrived = false;
    Bytes got;
    int ec = -1;
    for (int i = 0; i < 50 && !arrived; ++i) {
        ASSERT_TRUE(readFrame(client, 0, &got, &ec));
        arrived = ec == 0 && got == onTheWire;
    }
    EXPECT_TRUE(arrived) << "the record on the application's connection, its headers in network order";
    EXPECT_EQ(cdmRelayFindServiceAgent(cs, 22 << 24), nullptr) << "only the plugins' service agents";

    // A record whose headers do not describe it (length off by one) is refused, counted, and
    // nothing is sent.
    const int64_t refusedBefore = cdmRefusedDeliveries();
    Bytes broken = published;
    broken.push_back(0);
    CSRelayMessage bad{broken.data(), static_cast<int32_t>(broken.size()), {}, 0};
    resetXServiceAddress(&bad.address);
    EXPECT_EQ(csaRelayMessage(&actions, &header, &bad, &addresses, nullptr), -1);
    EXPECT_EQ(cdmRefusedDeliveries(), refusedBefore + 1);
    freeORVAArray(&addresses);
    freeORVAArray(&failures);
}

// An engine's reply on its way to an application agent: the engine dispatch and the agents'
// engine-protocol action turn its headers to network order and relay it through the general
// service; the delivery to the agent sends it as it is (turned once, not twice). An event of the
// event centre reaches the agent with its host-order headers turned once by the delivery; an
// event whose headers cannot be turned is dropped and counted.
TEST_F(ApplicationAgentOverCrossbar, RelayedMessagesReachTheAgentTurnedOnce) {
    ASSERT_GE(openSession(), 0);
    ASSERT_TRUE(waitFor([&] { return countORVAServiceAgents(service) == 1; }));
    core.gs.hooks.agentExists = [](void*, int32_t address) {
        return cdmRelayFindServiceAgent(g_cs, address) != nullptr ? 1 : 0;
    };
    core.gs.hooks.relayToAgent = [](void*, int32_t address, int32_t mode, XServiceMessage* m) {
        return cdmRelayToAgent(g_cs, address, mode, m);
    };
    Bytes body;
    put32(body, 0x12345678u);
    putName(body, "reply");
    const Bytes reply = appMessage(3, 259, body);  // network order, as the dispatch relays it
    Bytes relayed = reply;
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, relayed.data(), static_cast<int32_t>(relayed.size())};
    resetXServiceAddress(&x.address);
    ASSERT_EQ(cdgsRelayMessage(&core.gs, 3 << 24, 0, &x), 0) << "the reply was dropped";
    Bytes got;
    int ec = -1;
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        ASSERT_TRUE(readFrame(client, 0, &got, &ec));
        arrived = ec == 0 && got == reply;
    }
    EXPECT_TRUE(arrived) << "the reply on the application's connection, byte for byte";

    // The event path: host-order headers, turned once on delivery.
    const CoreServiceNeighbours joined = coreDataManagerNeighbours();
    Bytes event = appMessage(3, 112, body);
    ASSERT_EQ(protocolAgentHeaderToHost(nullptr, event.data(), static_cast<int32_t>(event.size()), 0), 0);
    AddressBlock subscriber{};
    resetXServiceAddress(&subscriber);
    subscriber.word[0] = 3u << 24;
    CSRequestHeader header{};
    resetXServiceAddress(&header.address);
    XServiceMessage e{};
    e.message = ORVADataXBarMessage{nullptr, event.data(), static_cast<int32_t>(event.size())};
    resetXServiceAddress(&e.address);
    EXPECT_EQ(joined.relayMessage(cs, &header, &e, 1, &subscriber, nullptr), 1);
    const Bytes expected = appMessage(3, 112, body);
    arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        ASSERT_TRUE(readFrame(client, 0, &got, &ec));
        arrived = ec == 0 && got == expected;
    }
    EXPECT_TRUE(arrived) << "the event on the application's connection, in network order";

    const int64_t refusedBefore = cdmRefusedDeliveries();
    Bytes broken = event;
    broken.pop_back();  // one byte short of what its header says
    e.message = ORVADataXBarMessage{nullptr, broken.data(), static_cast<int32_t>(broken.size())};
    EXPECT_EQ(joined.relayMessage(cs, &header, &e, 1, &subscriber, nullptr), 0);
    EXPECT_EQ(cdmRefusedDeliveries(), refusedBefore + 1);
}

}  // namespace
