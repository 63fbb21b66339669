// Whole crossbars as the tests build them on 127.0.0.1: signalling on a multicast group of
// their own on the loopback interface, the inter-node daemon and (optionally) the nude-client
// daemon on free ports, and a test service that opens one agent per session with a channel of
// its own. Header only: the slow tests' folder uses it too.
#pragma once

#include "ORVADataXBar.h"
#include "ORVANudeClientService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace xbartest {

// Host byte order: freePort converts it with htonl, while TestCrossbar hands it to the crossbar
// calls unconverted.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kWaitUs = 20000000;  // announcements come every 2 s; a busy machine is slow

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed before returning, so the port is found but not reserved.
// Returns 0 if bind or getsockname fails.
inline uint16_t freePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
}

// Polls cond every 20 ms. Only the sleeps are counted, so a slow cond stretches the real wait. The
// condition is tested once more after the last sleep: with waitUs 0 it is tried, 20 ms pass, and
// it is tried again.
inline bool waitFor(const std::function<bool()>& cond, int32_t waitUs = kWaitUs) {
    for (int32_t waited = 0; waited <= waitUs; waited += 20000) {
        if (cond()) return true;
        sleepORVAUs(20000);
    }
    return cond();
}

// Agent record of the test service: the session's connection and the channel its messages
// arrive in.
struct TestAgent {
    int32_t connection;
    ORVAPhyChannel* channel;
};
struct TestAgentKey {
    int32_t index;
    int32_t connection;
};

// The service's callbacks are static and find their object through the service's owner pointer.
// lock guards opened and closed, which the callbacks append to while a test may be reading them.
struct TestService {
    ORVAService service{};
    std::mutex lock;
    std::vector<ORVASessionRequest> opened;  // with the index in agentIndex
    std::vector<ORVASessionRequest> closed;

    // Orders keys by connection alone; index plays no part, and open leaves it 0. The keys are
    // copied out with memcpy, so the pointers need no particular alignment.
    static int compareKeys(const void* a, const void* b) {
        TestAgentKey x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x.connection < y.connection ? -1 : (x.connection > y.connection ? 1 : 0);
    }
    static TestService* of(ORVAService* s) { return static_cast<TestService*>(getORVAServiceOwner(s)); }

    static int open(ORVAService* s, const ORVASessionContext* context, const ORVASessionRequest* request) {
        const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_TIMED, 100000};
        ORVAPhyChannel* channel = newORVAPhyChannel(&cs);
        TestAgentKey key{0, request->connection};
        const int32_t index = addORVAServiceAgent(s, &key);
        // No agent record holds the channel yet, so it has to be deleted here or it would leak.
        if (index < 0) {
            deleteORVAPhyChannel(channel);
            return -1;
        }
        const TestAgent agent{request->connection, channel};
        s->agents.setResourceRecord(&s->agents, index, &agent);
        const ORVADataXBarConnectionOwner owner{-1, channel};
        setORVADataXBarConnectionOwner(context->crossbar, request->connection, &owner);
        std::lock_guard<std::mutex> g(of(s)->lock);
        // The request is logged with the index just assigned, so a test can pass
        // opened[i].agentIndex straight to channelOf.
        ORVASessionRequest r = *request;
        r.agentIndex = index;
        of(s)->opened.push_back(r);
        return index;
    }
    // What a service agent's stop does: lets go of the connection, disconnects it, and goes.
    static int close(ORVAService* s, const ORVASessionContext* context, const ORVASessionRequest* request) {
        auto* agent = static_cast<TestAgent*>(getORVAServiceEntryAt(s, request->agentIndex));
        if (agent == nullptr) return -1;
        // The record is copied because connection and channel are still needed after
        // removeORVAServiceAgent has given up the entry.
        const TestAgent copy = *agent;
        // The owner is cleared first and the channel deleted last, so the connection no longer
        // names the channel when it is freed.
        setORVADataXBarConnectionOwner(context->crossbar, copy.connection, nullptr);
        disconnectORVADataXBar(context->crossbar, copy.connection);
        removeORVAServiceAgent(s, request->agentIndex);
        deleteORVAPhyChannel(copy.channel);
        std::lock_guard<std::mutex> g(of(s)->lock);
        of(s)->closed.push_back(*request);
        return 0;
    }
    // Frees just the channel and leaves the connection alone, since the crossbar may already be
    // gone: the time-out test releases both crossbars before the service.
    static int releaseAgent(ORVAService*, void* record) {
        deleteORVAPhyChannel(static_cast<TestAgent*>(record)->channel);
        return 0;
    }

    bool init(ORVADataXBarContext* crossbar, int32_t type) {
        ServiceDescriptor d{};
        d.serviceId = type;
        d.typeWord = -1;
        std::snprintf(d.name, sizeof d.name, "test service %d", type);
        d.maxAgents = 16;
        d.agentRecordSize = sizeof(TestAgent);
        d.agentKeySize = sizeof(TestAgentKey);
        d.compare = compareKeys;
        // The service keeps a pointer to this object for of(), so a TestService must not move or
        // be destroyed while the service is in use.
        d.owner = this;
        d.crossbar = crossbar;
        if (initORVAService(&service, &d) != 0) return false;
        // Both callbacks are set before registration, so the crossbar never gets the service
        // without them.
        service.openSession = open;
        service.closeSession = close;
        return registerORVADataXBarService(crossbar, type, &service) == type;
    }
    void release() { releaseORVAService(&service, releaseAgent); }

    // Returns a copy made under the lock, so the caller can go through it while sessions are still
    // being opened.
    std::vector<ORVASessionRequest> opens() {
        std::lock_guard<std::mutex> g(lock);
        return opened;
    }
    std::vector<ORVASessionRequest> closes() {
        std::lock_guard<std::mutex> g(lock);
        return closed;
    }
    // Null if there is no entry at index. The channel still belongs to the agent, and close
    // deletes it.
    ORVAPhyChannel* channelOf(int32_t index) {
        auto* agent = static_cast<TestAgent*>(getORVAServiceEntryAt(&service, index));
        return agent != nullptr ? agent->channel : nullptr;
    }
};

struct TestCrossbar {
    ORVADataXBarContext* x = nullptr;
    int32_t address = 0;
    uint16_t tcpPort = 0;
    uint16_t nudePort = 0;

    // Sets up the crossbar and its daemons but does not start it; the test calls startORVADataXBar
    // itself, after registering services. After a false return x may still be set, and release()
    // then disposes of it.
    bool init(int32_t id, uint32_t group, uint16_t groupPort, bool nude) {
        x = newORVADataXBar();
        // The id fills the upper 16 bits: id 61 gives 0x003D0000.
        address = id << 16;
        ORVADataXBarInitArgs args{};
        args.nodeAddress = address;
        args.nodeType = 4;
        std::snprintf(args.nodeName, sizeof args.nodeName, "test node %d", id);
        args.groupBaseIPv4 = 0xEF00007B;
        args.groupBasePort = ORVA_XBAR_GROUP_BASE_PORT;
        args.interfaceIPv4 = kLoopback;
        if (x == nullptr || initORVADataXBar(x, &args) != 0) return false;
        const uint32_t loopback = kLoopback;
        if (openORVADataXBarUDPSignallingDaemon(x, &group, groupPort, &loopback) < 0) return false;
        tcpPort = freePort(SOCK_STREAM);
        if (openORVADataXBarTCPDaemon(x, &loopback, tcpPort) < 0) return false;
        if (nude) {
            nudePort = freePort(SOCK_STREAM);
            if (openORVADataXBarNudeClientDaemon(x, &loopback, nudePort) != ORVA_PHY_SLOT_NUDE_CLIENT) return false;
        }
        return true;
    }
    // Does nothing when x is null, so a second call, or one without init, is harmless.
    void release() {
        if (x == nullptr) return;
        releaseORVADataXBar(x);
        deleteORVADataXBar(x);
        x = nullptr;
    }
    // A knows where B's inter-node daemon listens.
    bool knowsDaemonOf(const TestCrossbar& other) {
        // Only the return code matters here; the block is a buffer the call requires, and its
        // contents are dropped. Tests poll this through waitFor, as the neighbor is learned some
        // time after the start.
        int32_t block[4] = {};
        int32_t size = sizeof block;
        return getORVADataXBarNeighborInfo(getORVADataXBarNetwork(x), other.address, ORVA_PHY_SLOT_TCP, block, &size) ==
               0;
    }
    // An id is an index into connections, where a slot can be null, so both the range and the slot
    // are checked.
    bool hasConnection(int32_t id) {
        ORVADataXBarFlowControl* f = getORVADataXBarFlowControl(x);
        lockORVARecursiveMutex(&f->lock);
        const bool present = id >= 0 && id < static_cast<int32_t>(f->connections.size()) &&
                             f->connections[static_cast<size_t>(id)] != nullptr;
        unlockORVARecursiveMutex(&f->lock);
        return present;
    }
    // Returns -2 when there is no such connection. The lock is held across the check and the read
    // so that the connection cannot vanish in between; hasConnection takes it again, which works
    // because the mutex is recursive.
    int32_t ownerOf(int32_t id) {
        ORVADataXBarFlowControl* f = getORVADataXBarFlowControl(x);
        lockORVARecursiveMutex(&f->lock);
        int32_t owner = -2;
        if (hasConnection(id)) owner = f->connections[static_cast<size_t>(id)]->ownerId;
        unlockORVARecursiveMutex(&f->lock);
        return owner;
    }
    // Counts the occupied slots; connections.size() would include the null ones.
    int32_t connectionCount() {
        ORVADataXBarFlowControl* f = getORVADataXBarFlowControl(x);
        lockORVARecursiveMutex(&f->lock);
        int32_t n = 0;
        for (const auto& c : f->connections) n += c != nullptr ? 1 : 0;
        unlockORVARecursiveMutex(&f->lock);
        return n;
    }
};

// A multicast group and port of the test's own, so that other tests' nodes are not heard.
inline void ownGroup(uint32_t* group, uint16_t* port) {
    *port = freePort(SOCK_DGRAM);
    *group = 0xEF000000u | (static_cast<uint32_t>(*port) << 8) | 77u;
}

}  // namespace xbartest
