/*
 * Builds a working node out of the phy, network, agent table and connection agent, and supplies
 * the callbacks through which those parts reach each other. The parts hold only an opaque context
 * and an operations table; each callback turns the context back into the node and works on its
 * members. A new TCP path first feeds the connection agent, and opBind later turns it over to the
 * agent of its neighbour. Messages for this node end in the delivered channel, where
 * receiveDelivered picks them up. Call init, then start, then connectTo once the neighbour has
 * been heard, and release last.
 */
#include "XBarTestNode.h"

#include "ORVAPhy_TCP.h"
#include "ORVAPhy_UDP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Valid only because init stores the node's own pointer as the context. The node must therefore
// stay at one address for as long as its parts run.
XBarTestNode* nodeOf(ORVADataXBarContext* c) { return reinterpret_cast<XBarTestNode*>(c); }

ORVAPhy* opPhy(ORVADataXBarContext* c) { return &nodeOf(c)->phy; }
ORVADataXBarNetwork* opNetwork(ORVADataXBarContext* c) { return &nodeOf(c)->network; }
ORVADataXBarTxRxAgentTable* opTable(ORVADataXBarContext* c) { return &nodeOf(c)->agents; }

// Only queue 0 exists here; a write to another queue fails with -1 instead of being dropped
// silently.
int opWriteFlowControl(ORVADataXBarContext* c, int32_t queue, ORVADataXBarMessage* m) {
    return queue == 0 ? writeORVAPhyChannel(&nodeOf(c)->delivered, 0, m) : -1;
}

// Returns 1 for a newly started agent, 0 when one already exists and -1 on failure, so callers
// test for a negative value. An unknown neighbour gets no agent.
int opOpenAgent(ORVADataXBarContext* c, int32_t local, int32_t destination) {
    XBarTestNode* n = nodeOf(c);
    if (!hasORVADataXBarNeighbor(&n->network, destination)) return -1;
    if (findORVADataXBarTxRxAgentSlot(&n->agents, local, destination) >= 0) return 0;
    ORVADataXBarTxRxAgent* a = acquireORVADataXBarTxRxAgent(&n->agents, local, destination);
    if (a == nullptr) return -1;
    const ORVADataXBarTxRxAgentSettings s{local, destination, n->ref};
    if (initORVADataXBarTxRxAgent(a, &s) != 0 || startORVADataXBarTxRxAgent(a) != 0) {
        // The slot was already taken by the acquire, so a failed init or start has to give it
        // back, or later lookups would find an agent that does not run.
        removeORVADataXBarTxRxAgent(&n->agents, a->slotId);
        return -1;
    }
    return 1;
}

// Each request is recorded, even one that closes nothing. The agent stays while the destination is
// both a known neighbour and routable; otherwise it is removed, and having no agent counts as
// success.
int opCloseAgent(ORVADataXBarContext* c, int32_t local, int32_t destination) {
    XBarTestNode* n = nodeOf(c);
    {
        // Held for the list only, so the network and agent calls below run without this lock.
        std::lock_guard<std::mutex> g(n->recordsLock);
        n->closeRequests.emplace_back(local, destination);
    }
    ORVADataXBarRoute route{};
    if (hasORVADataXBarNeighbor(&n->network, destination) && findORVADataXBarRoute(&n->network, destination, &route) == 0) {
        return 0;
    }
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&n->agents, local, destination);
    return slot < 0 ? 0 : removeORVADataXBarTxRxAgent(&n->agents, slot);
}

// Redirects what the path receives from the connection agent's channel, set in acceptNodePath or
// connectTo, to the channel of the destination's agent. The network must already list the path for
// that neighbour.
int opBind(ORVADataXBarContext* c, int32_t destination, int32_t pathId) {
    XBarTestNode* n = nodeOf(c);
    if (!hasORVADataXBarNeighborPath(&n->network, destination, pathId)) return -1;
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&n->agents, n->address, destination);
    ORVADataXBarTxRxAgent* a = getORVADataXBarTxRxAgent(&n->agents, slot);
    if (a == nullptr) return -1;
    const ORVAPhyPathUplink up{getORVADataXBarTxRxAgentChannel(a), 0, 1};
    return setORVAPhyPathUplink(&n->phy, pathId, &up);
}

int opAddressRecord(ORVADataXBarContext* c, int32_t, int32_t address, int32_t record[5]) {
    XBarTestNode* n = nodeOf(c);
    std::lock_guard<std::mutex> g(n->recordsLock);
    auto it = n->addressRecords.find(address);
    // The copy below always takes five values, so a shorter record is refused like a missing one.
    if (it == n->addressRecords.end() || it->second.size() < 5) return -1;
    std::memcpy(record, it->second.data(), 5 * sizeof(int32_t));
    return 0;
}

int opReleaseService(ORVADataXBarContext* c, int32_t address) {
    XBarTestNode* n = nodeOf(c);
    std::lock_guard<std::mutex> g(n->recordsLock);
    // Erase reports how many entries went, so releasing the same address a second time gives -1.
    return n->addressRecords.erase(address) == 1 ? 0 : -1;
}

// The inter-node daemon's accept callback: the fresh path goes to the connection agent.
int acceptNodePath(ORVAPhyDaemon* daemon, int32_t pathId, int32_t) {
    auto* n = static_cast<XBarTestNode*>(daemon->acceptContext);
    // The peer's address is not known at accept time, hence 0 where connectTo enters the
    // neighbour.
    const ORVADataXBarPendingPath record{pathId, 0, 7, ORVA_PENDING_ACCEPTED, 0};
    if (addORVADataXBarPendingPath(&n->connection, &record) != 0) return -1;
    const ORVAPhyPathUplink up{getORVADataXBarConnectionAgentChannel(&n->connection), 0, 0};
    if (setORVAPhyPathUplink(&n->phy, pathId, &up) != 0) return -1;
    // Pumps start last: by then the path has its pending record and a channel to deliver to, so
    // the first bytes of the handshake are not lost.
    return startORVAPhyPathPumps(&n->phy, pathId);
}

uint16_t freePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    // Port 0 lets the system choose a free port, which getsockname then reads back. The result
    // stays 0 if either call fails.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
}

}  // namespace

// Filled by position, so the entries must keep the member order of ORVADataXBarCrossbarOps.
const ORVADataXBarCrossbarOps xbarTestNodeOps = {opPhy,     opNetwork, opTable,         opWriteFlowControl, opOpenAgent,
                                                 opCloseAgent, opBind,  opAddressRecord, opReleaseService};

uint16_t freeTestTcpPort() { return freePort(SOCK_STREAM); }
uint16_t freeTestUdpPort() { return freePort(SOCK_DGRAM); }

bool waitForCondition(const std::function<bool()>& cond, int32_t waitUs) {
    // Counts sleeps, not clock time, so a slow condition stretches the wait. With waitUs 20000 the
    // condition is checked at 0 and 20000 and once more after the loop; with 0 it is still checked
    // twice.
    for (int32_t waited = 0; waited <= waitUs; waited += 20000) {
        if (cond()) return true;
        sleepORVAUs(20000);
    }
    return cond();
}

bool XBarTestNode::init(int32_t nodeAddress, uint32_t group, uint16_t groupPort, bool tcp) {
    address = nodeAddress;
    // Set before the connection agent and the agent table are initialised, since both receive it.
    ref = ORVADataXBarCrossbarRef{reinterpret_cast<ORVADataXBarContext*>(this), &xbarTestNodeOps};
    if (initORVAPhy(&phy) != 0) return false;
    phy.owner = this;
    // Reads on this channel give up after 100 ms, the step that receiveDelivered counts with.
    const ORVAPhyChannelSettings fc{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_TIMED, 100000};
    if (initORVAPhyChannel(&delivered, &fc) != 0) return false;
    const ORVADataXBarConnectionAgentSettings cs{nodeAddress, 4, 0, 0, ref};
    if (initORVADataXBarConnectionAgent(&connection, &cs) != 0) return false;
    if (initORVADataXBarTxRxAgentTable(&agents, &ref) != 0) return false;
    const ORVADataXBarNetworkSettings ns{nodeAddress, 4, &phy, 32, 64, 81920, 64};
    if (initORVADataXBarNetwork(&network, &ns) != 0) return false;
    const uint32_t loopback = kLoopback;
    // Group 0 makes a node without signalling.
    if (group != 0) {
        if (openORVAPhySignallingDaemon(&phy, ORVA_PHY_SLOT_SIGNALLING, nullptr, &group, groupPort, &loopback) < 0) {
            return false;
        }
        phy.daemons[ORVA_PHY_SLOT_SIGNALLING].receiver =
            registerORVADataXBarAnnouncementPath(&network, ORVA_PHY_SLOT_SIGNALLING);
    }
    if (tcp) {
        // Kept in the node so that tests can compare it with the port its neighbours hear
        // announced.
        tcpPort = freeTestTcpPort();
        if (openORVAPhyTCPDaemon(&phy, ORVA_PHY_SLOT_TCP, nullptr, &loopback, tcpPort) < 0) return false;
        phy.daemons[ORVA_PHY_SLOT_TCP].accept = acceptNodePath;
        phy.daemons[ORVA_PHY_SLOT_TCP].acceptContext = this;
    }
    return true;
}

bool XBarTestNode::start() {
    // Stops at the first part that fails to start; parts already running are left for release to
    // stop.
    return startORVAPhy(&phy) == 0 && startORVADataXBarNetwork(&network) == 0 &&
           startORVADataXBarConnectionAgent(&connection) == 0 && startORVADataXBarTxRxAgentTable(&agents) == 0;
}

void XBarTestNode::release() {
    // Threads first (paths and their pumps, then the parts' own), then the records.
    stopORVAPhy(&phy);
    stopORVADataXBarNetwork(&network);
    stopORVADataXBarConnectionAgent(&connection);
    stopORVADataXBarTxRxAgentTable(&agents);
    releaseORVADataXBarTxRxAgentTable(&agents);
    releaseORVADataXBarConnectionAgent(&connection);
    releaseORVADataXBarNetwork(&network);
    releaseORVAPhy(&phy);
    // Released after the agents, because they deliver into it through opWriteFlowControl.
    releaseORVAPhyChannel(&delivered);
}

int XBarTestNode::connectTo(int32_t neighbor) {
    // Also fails for a neighbour not heard yet, so callers wait for the announcement first.
    if (opOpenAgent(ref.context, address, neighbor) < 0) return -1;
    int32_t block[4];
    int32_t size = sizeof block;
    if (getORVADataXBarNeighborInfo(&network, neighbor, ORVA_PHY_SLOT_TCP, block, &size) != 0) return -1;
    // The block holds the IPv4 address as a number in element 2 and the port in element 3, for
    // example 0x7F000001 for loopback.
    const uint32_t ip = static_cast<uint32_t>(block[2]);
    const int32_t pathId = openORVAPhyTCPClientPath(&phy, &ip, static_cast<uint16_t>(block[3]));
    if (pathId < 0) return -1;
    const ORVADataXBarPendingPath record{pathId, neighbor, 7, ORVA_PENDING_TO_START, 0};
    addORVADataXBarPendingPath(&connection, &record);
    const ORVAPhyPathUplink up{getORVADataXBarConnectionAgentChannel(&connection), 0, 0};
    if (setORVAPhyPathUplink(&phy, pathId, &up) != 0) return -1;
    if (startORVAPhyPathPumps(&phy, pathId) != 0) return -1;
    return pathId;
}

bool XBarTestNode::hasAgent(int32_t neighbor) { return findORVADataXBarTxRxAgentSlot(&agents, address, neighbor) >= 0; }

// Fails with -1 when there is no route. The body must fit behind the header in one phy buffer.
int XBarTestNode::sendRouted(int32_t destination, const std::vector<int32_t>& body) {
    ORVADataXBarRoute route{};
    if (findORVADataXBarRoute(&network, destination, &route) != 0) return -1;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    ORVADataXBarRoutedHeader h{};
    h.messageClass = 1;
    h.pathId = route.pathId;
    h.framed = 1;
    h.source = address;
    // The header names the final destination while the write below goes to the next hop's agent.
    // When C reaches A through B, the destination is A but the message is handed to the agent for
    // B.
    h.destination = destination;
    h.sourceConnection = 1;
    h.destinationConnection = -1;
    h.elementCode = 2;
    std::memcpy(buffer.data(), &h, sizeof h);
    std::memcpy(buffer.data() + sizeof h, body.data(), body.size() * 4);
    ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(sizeof h + body.size() * 4)};
    return writeORVADataXBarTxRxAgentOf(&agents, address, route.nextHop, &m);
}

bool XBarTestNode::receiveDelivered(ORVADataXBarRoutedHeader* header, std::vector<int32_t>* body, int32_t waitUs) {
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    // A timed-out read and a message too short for a header each count as 100 ms. A waitUs of
    // 200000 thus allows three reads, at 0, 100000 and 200000.
    for (int32_t waited = 0; waited <= waitUs; waited += 100000) {
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_BUFFER_SIZE};
        const int length = readORVAPhyChannel(&delivered, 0, &m);
        if (length < ORVA_ROUTED_HEADER_BYTES) continue;
        std::memcpy(header, buffer.data(), sizeof *header);
        // Only whole 32-bit values are kept: 12 bytes after the header give three, and one to
        // three trailing bytes would be cut off.
        body->assign(static_cast<size_t>(length - ORVA_ROUTED_HEADER_BYTES) / 4, 0);
        std::memcpy(body->data(), buffer.data() + ORVA_ROUTED_HEADER_BYTES, body->size() * 4);
        return true;
    }
    return false;
}
