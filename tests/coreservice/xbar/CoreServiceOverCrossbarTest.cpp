// The core service's application plugin on a real crossbar on 127.0.0.1: an instructor
// application connects by plain TCP to the UI-client port (port base + 57), opens a type-3
// session and gets a service agent; its request reaches the agent's protocol tree, and a
// category-3 event published on the core side through the event distribution centre reaches it.
#include "ORVAApplicationProtocol.h"
#include "ORVAApplicationProtocolHandlers.h"
#include "ORVACSServiceAgent.h"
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

// The crossbar notices a peer's close on its own passes (about 14 s here); a loaded machine is
// given much longer.
constexpr int32_t kSlowWaitUs = 60000000;

// The test's stand-in for the general service: its component table and removal queue.
struct ORVACoreDataGeneralService {
    std::map<int32_t, ServiceComponentDescriptor> components;
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> queued;  // {service id, agent index}
};

namespace {

using Bytes = std::vector<uint8_t>;

ORVACoreDataGeneralService g_gs;
ORVACoreService* g_cs = nullptr;

struct HandlerCall {
    void* context = nullptr;
    int calls = 0;
};
HandlerCall g_call;
std::mutex g_callLock;

ORVACoreDataGeneralService* gsCreate(ORVACoreService*, const CoreServiceInitRecord*) { return &g_gs; }
int gsDestroy(ORVACoreDataGeneralService*) { return 0; }
int32_t gsId(ORVACoreDataGeneralService*) { return 0x00340000; }
int gsRegisterComponent(ORVACoreDataGeneralService* gs, const ServiceComponentDescriptor* d) {
    if (gs->components.count(d->type) != 0) return -1;
    gs->components[d->type] = *d;
    return 0;
}
ServiceComponentDescriptor* gsFindComponent(ORVACoreDataGeneralService* gs, int32_t type) {
    auto it = gs->components.find(type);
    return it == gs->components.end() ? nullptr : &it->second;
}
int gsStartComponents(ORVACoreDataGeneralService* gs, ORVADataXBarContext* crossbar) {
    for (auto& [type, d] : gs->components) {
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
int gsQueue(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t index) {
    std::lock_guard<std::mutex> guard(gs->lock);
    gs->queued.emplace_back(serviceId, index);
    return 0;
}
// What the core data manager's relay does for an application agent: the message goes out in
// element code 0, its headers in network order.
int relay(ORVACoreService* cs, const CSRequestHeader*, XServiceMessage* m, int32_t count, const AddressBlock* list,
          void*) {
    int sent = 0;
    for (int32_t i = 0; i < count; ++i) {
        CSServiceAgent* agent = findServiceAgentByAddress(cs, static_cast<int32_t>(list[i].word[0]));
        if (agent == nullptr) continue;
        Bytes copy(m->message.data, m->message.data + m->message.length);
        if (protocolAgentHeaderToNetwork(nullptr, copy.data(), static_cast<int32_t>(copy.size()), 0) != 0) return -1;
        ORVADataXBarMessage out{nullptr, copy.data(), static_cast<int32_t>(copy.size())};
        if (csServiceAgentSend(agent, 1, 0, &out) > 0) ++sent;
    }
    return sent;
}

int onGetSimulatorList(MessageEntry*, void* context, ORVADataXBarMessage* m) {
    std::lock_guard<std::mutex> guard(g_callLock);
    g_call.context = context;
    ++g_call.calls;
    m->length = 0;
    return 0;
}

void put32(Bytes& b, uint32_t v) {
    const uint32_t n = htonl(v);
    const auto* p = reinterpret_cast<const uint8_t*>(&n);
    b.insert(b.end(), p, p + 4);
}
uint32_t get32(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return ntohl(n);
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
// The next frame of `kind` (keep-alives skipped); its body.
bool readFrame(int s, uint32_t kind, Bytes* body) {
    for (int i = 0; i < 20; ++i) {
        uint8_t head[32];
        if (!readExact(s, head, 32)) return false;
        const uint32_t total = get32(head);
        if (get32(head + 4) != 32 || total < 32 || total > 10218) return false;
        body->assign(total - 32, 0);
        if (!body->empty() && !readExact(s, body->data(), body->size())) return false;
        if (get32(head + 8) != kind) continue;
        if (kind == 3 && body->size() >= 4 && get32(body->data()) == 3) continue;
        return true;
    }
    return false;
}

class CoreServiceOverCrossbar : public ::testing::Test {
protected:
    void SetUp() override {
        g_gs.components.clear();
        g_gs.queued.clear();
        g_call = HandlerCall{};
        uint32_t group = 0;
        uint16_t groupPort = 0;
        ownGroup(&group, &groupPort);
        ASSERT_TRUE(node.init(0x34, group, groupPort, false));
        // The UI-client daemon on port base + 57, the base moved so the port is free.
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
        n.relayMessage = relay;
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        init.word[0] = 0x00340000;
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(coreServiceSetDataXBar(cs, node.x, false), 0);
        ASSERT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
        ASSERT_EQ(registerCSApplicationServicePlugin(cs), 0);
        ASSERT_EQ(registerCSApplicationServicePlugin(cs), -1);
        ASSERT_EQ(coreServiceStart(cs, nullptr), 0);
        service = gsFindService(&g_gs, 3);
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(startORVADataXBar(node.x), 0);

        ApplicationProtocolHandlers h{};
        h.GetSimulatorList = onGetSimulatorList;
        appProtoRegisterHandlers(&h);
    }
    void TearDown() override {
        appProtoRegisterHandlers(nullptr);
        if (client >= 0) ::close(client);
        // The housekeeping pass of the general service: queued removals, then the service
        // (its remaining agents are stopped and joined) before the crossbar goes.
        for (auto& [type, index] : g_gs.queued) appServicePluginDisconnect(service, nullptr, index);
        if (service != nullptr) {
            gsFindComponent(&g_gs, 3)->destroy(service);
            delete service;
        }
        node.release();
        EXPECT_EQ(coreServiceRelease(cs), 0);
        coreServiceDelete(cs);
        g_cs = nullptr;
    }

    // Connects to the UI-client port and opens a type-3 session; the service address.
    int32_t openSession() {
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(static_cast<uint16_t>(portBase + 57));
        if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
        if (!waitFor([&] { return node.connectionCount() == 1; }, kSlowWaitUs)) {
            ADD_FAILURE() << "the connection was not registered: " << node.connectionCount();
            return -1;
        }
        const int32_t addressing[4] = {-1, -1, kClientConnection, -1};
        Bytes request;
        for (int32_t w : {0, 0, kClientConnection, 5, 3}) put32(request, static_cast<uint32_t>(w));
        const Bytes f = frame(3, 2, addressing, request);
        if (::send(client, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) return -1;
        Bytes accept;
        if (!readFrame(client, 3, &accept) || accept.size() != 28 || get32(accept.data()) != 1) {
            ADD_FAILURE() << "no accept: " << accept.size() << " bytes";
            return -1;
        }
        return static_cast<int32_t>(get32(accept.data() + 16));
    }

    static constexpr int32_t kClientConnection = 77;
    TestCrossbar node;
    int32_t portBase = 0;
    ORVACoreService* cs = nullptr;
    ORVAService* service = nullptr;
    int client = -1;
};

TEST_F(CoreServiceOverCrossbar, ApplicationSessionGetsAnAgentItsRequestsAndTheCoreSidesEvents) {
    ASSERT_GE(openSession(), 0);
    ASSERT_TRUE(waitFor([&] { return countORVAServiceAgents(service) == 1; }));
    const int32_t address = 3 << 24;  // the first agent of service type 3
    CSServiceAgent* agent = findServiceAgentByAddress(cs, address);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(csServiceAgentGetAddress(agent), address);
    EXPECT_EQ(findServiceAgentByAddress(cs, address | 0x00AB0000), agent) << "bits 16-23 are ignored";
    EXPECT_EQ(agent->coreServiceId, 0x00340000);

    // A GetSimulatorList request (category 1, code 3) in element code 0 reaches the handler
    // with the agent as its context.
    Bytes message(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t length = appProtoPrependHeader(1, 3, message.data(), 0, &capacity);
    ASSERT_GT(length, 0);
    ASSERT_EQ(protocolAgentHeaderToNetwork(nullptr, message.data(), length, 0), 0);
    message.resize(static_cast<size_t>(length));
    const int32_t addressing[4] = {-1, -1, kClientConnection, -1};
    const Bytes data = frame(0, 0, addressing, message);
    ASSERT_EQ(::send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(g_callLock);
        return g_call.calls == 1;
    }));
    EXPECT_EQ(g_call.context, agent);

    // The application subscribes to application events; an event published on the core side
    // (application protocol, category 3, event 273) arrives on the client's connection.
    const AddressBlock subscriber{{static_cast<uint32_t>(address), 0, 0, 0, 0, 0}};
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    ASSERT_EQ(edcAddApplicationEventSubscriber(centre, &subscriber), 0);
    Bytes event(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    const uint32_t body[2] = {0x00340001, 7};
    std::memcpy(event.data(), body, sizeof body);
    capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t eventLength = appProtoPrependHeader(3, 273, event.data(), sizeof body, &capacity);
    ASSERT_GT(eventLength, 0);
    XServiceMessage published{};
    published.message = ORVADataXBarMessage{nullptr, event.data(), eventLength};
    EventKey source{};
    edcInitEventKey(&source, 1, 3);
    EXPECT_EQ(centre->handler(centre, nullptr, &source, &published), 1);

    Bytes received;
    ASSERT_TRUE(readFrame(client, 0, &received));
    ASSERT_EQ(received.size(), static_cast<size_t>(eventLength));
    EXPECT_EQ(received[0], 1);
    EXPECT_EQ(received[1], 3);
    EXPECT_EQ((received[10] << 8) | received[11], 273) << "the sub-header's event code";
    EXPECT_EQ(get32(received.data() + 4), static_cast<uint32_t>(eventLength));
    EXPECT_EQ(std::memcmp(received.data() + eventLength - 8, body, 8), 0) << "the body as published";

    // The client goes: the crossbar closes the session and its removal is queued.
    ::close(client);
    client = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> guard(g_gs.lock);
            return g_gs.queued.size() == 1;
        },
        kSlowWaitUs));
    EXPECT_EQ(g_gs.queued[0], (std::pair<int32_t, int32_t>{3, 0}));
    EXPECT_EQ(appServicePluginDisconnect(service, nullptr, 0), 0);
    g_gs.queued.clear();
    EXPECT_EQ(countORVAServiceAgents(service), 0);
    EXPECT_EQ(findServiceAgentByAddress(cs, address), nullptr);
}

}  // namespace
