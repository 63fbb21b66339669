/*
 * Joins the phy, the network table, the flow control, the connection agent and the
 * transmit/receive agents in one context, and runs the operations that need several of them
 * together. A destination becomes reachable through a neighbour entry, an agent, a path whose
 * received frames go to that agent, and a flow-control connection. Messages then travel through
 * the flow control behind a small header naming their connection. Service and group addresses come
 * from pools guarded by poolLock, and the parts call back through a table of operations. The order
 * of life is init, start, use, release, delete.
 */
#include "ORVADataXBar.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVAPhyFrame.h"
#include "ORVAPhy_TCP.h"
#include "ORVAPhy_UDP.h"

#include <cstdio>
#include <poll.h>
#include <cstring>
#include <vector>

namespace {

const char* const kDataXBarSource = "ORVADataXBar";

// ---- the operations the crossbar's parts call ---------------------------------------------

ORVAPhy* opPhy(ORVADataXBarContext* c) { return getORVADataXBarPhy(c); }
ORVADataXBarNetwork* opNetwork(ORVADataXBarContext* c) { return getORVADataXBarNetwork(c); }
ORVADataXBarTxRxAgentTable* opAgents(ORVADataXBarContext* c) { return c == nullptr ? nullptr : &c->agents; }
// Gives the parts a way to write into the flow control without knowing it. A missing context or an
// unset write pointer gives -1.
int opWriteFlowControl(ORVADataXBarContext* c, int32_t queue, ORVADataXBarMessage* m) {
    if (c == nullptr || c->flowControl.write == nullptr) return -1;
    return c->flowControl.write(&c->flowControl, queue, m);
}

// Gives one view of three record types by copying the first five 32-bit words of the one found.
// Those leading fields must therefore keep the same meaning and place in all three.
int opAddressRecord(ORVADataXBarContext* c, int32_t addressClass, int32_t address, int32_t record[5]) {
    if (c == nullptr || record == nullptr) return -1;
    if (addressClass == ORVA_ADDRESS_CLASS_SERVICE) {
        ORVADataXBarServiceRecord r{};
        if (getORVADataXBarServiceRecord(c, address, &r) != 0) return -1;
        std::memcpy(record, &r, 5 * sizeof(int32_t));
        return 0;
    }
    if (addressClass == ORVA_ADDRESS_CLASS_LOCAL_GROUP) {
        ORVADataXBarLocalGroupRecord r{};
        if (getORVADataXBarLocalGroupRecord(c, address, &r) != 0) return -1;
        std::memcpy(record, &r, 5 * sizeof(int32_t));
        return 0;
    }
    if (addressClass == ORVA_ADDRESS_CLASS_MULTICAST) {
        ORVADataXBarMulticastGroupRecord r{};
        if (getORVADataXBarMulticastGroupRecord(c, address, &r) != 0) return -1;
        std::memcpy(record, &r, 5 * sizeof(int32_t));
        return 0;
    }
    return -1;
}

int opReleaseService(ORVADataXBarContext* c, int32_t address) {
    ORVADataXBarServiceRecord r{};
    // A service without a readable record ends here with -1, before a connection or the pool is
    // touched.
    if (getORVADataXBarServiceRecord(c, address, &r) != 0) return -1;
    int rc = 0;
    // The record keeps the id its connection had; once that connection went (its client left)
    // the id may belong to a later client, so only a connection still leading to this service
    // address is closed here.
    if (r.connection != -1) rc |= closeORVADataXBarConnectionOf(&c->flowControl, r.connection, address);
    // The address goes back to the pool after its connection is closed, since from then on it can
    // be handed to a new service. It is given back even when that close failed, and the failure
    // still shows in the result.
    return rc | releaseORVADataXBarService(c, address);
}

// Orders the multicast groups by address alone, which is why a lookup key needs no other field
// filled in. Comparing instead of subtracting keeps widely separated addresses from overflowing.
int compareGroupRecords(const void* a, const void* b) {
    ORVADataXBarMulticastGroupRecord x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.address < y.address ? -1 : (x.address > y.address ? 1 : 0);
}

// Passes an address only if its class, seen from this node, is the wanted one. The pool calls
// depend on it, as they then mask the address down to a slot and lose the rest.
bool own(const ORVADataXBarContext* c, int32_t address, int32_t addressClass) {
    return c != nullptr && getORVADataXBarAddressClass(c->nodeAddress, address) == addressClass;
}

// A destination without an agent is no error, so undo code may call this whether or not the agent
// had been made. Unlike closeORVADataXBarTxRxAgent, it does not ask whether a route still exists.
void removeAgentOf(ORVADataXBarContext* c, int32_t destination) {
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&c->agents, c->nodeAddress, destination);
    if (slot >= 0) removeORVADataXBarTxRxAgent(&c->agents, slot);
}

// A path ended under its peer (the phy's pathEnded): a local service living on it (a UI client
// that closed its socket or vanished) goes now, as the ageing would take it much later - its
// neighbour entry, then its transmit/receive agent, whose release gives back the service
// address and closes the connection, which ends the session with its agent.
void onPathEnded(void* owner, int32_t pathId) {
    auto* c = static_cast<ORVADataXBarContext*>(owner);
    // The phy gets this callback before the crossbar's init has finished, and the flag is cleared
    // again by the release; outside that span nothing is touched.
    if (c == nullptr || c->initialised == 0) return;
    // Slot 0 is the node's own and is passed over.
    for (int32_t slot = 1; slot < ORVA_LOCAL_SERVICES; ++slot) {
        const ORVADataXBarAddress address = makeORVADataXBarServiceAddress(c->nodeAddress, slot);
        ORVADataXBarServiceRecord r{};
        if (getORVADataXBarServiceRecord(c, address, &r) != 0 || r.inUse != 1) continue;
        // A service reached over another path is left alone; only the services of the path that
        // ended go.
        if (!hasORVADataXBarNeighborPath(&c->network, address, pathId)) continue;
        // The neighbour entry must go first: closeORVADataXBarTxRxAgent keeps an agent, and
        // returns 0, as long as its destination is a neighbour with a route.
        removeORVADataXBarNeighbor(&c->network, address);
        closeORVADataXBarTxRxAgent(c, c->nodeAddress, address);
    }
}

}  // namespace

// Handed to the parts together with the context pointer. The entries are matched by position, so
// their order must follow the declaration of ORVADataXBarCrossbarOps.
const ORVADataXBarCrossbarOps orvaDataXBarOps = {opPhy,
                                                 opNetwork,
                                                 opAgents,
                                                 opWriteFlowControl,
                                                 openORVADataXBarTxRxAgent,
                                                 closeORVADataXBarTxRxAgent,
                                                 bindORVADataXBarPathToAgent,
                                                 opAddressRecord,
                                                 opReleaseService};

// ---- life ---------------------------------------------------------------------------------

ORVADataXBarContext* newORVADataXBar() { return new (std::nothrow) ORVADataXBarContext{}; }

// No thread is stopped and no part released by this call itself, so releaseORVADataXBar belongs
// before it. Null is accepted, as delete does nothing then.
void deleteORVADataXBar(ORVADataXBarContext* crossbar) { delete crossbar; }

// Builds the parts from the pools upwards, each on what is finished before it. On success the flag
// initialised is set last, and start, release and the path callback depend on it.
int initORVADataXBar(ORVADataXBarContext* crossbar, const ORVADataXBarInitArgs* args) {
    if (crossbar == nullptr || args == nullptr || !isORVADataXBarNodeAddress(args->nodeAddress)) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarContext* x = crossbar;
    x->nodeAddress = args->nodeAddress;
    x->nodeType = args->nodeType;
    // A longer name is cut to the field's size and still ends in a zero byte.
    std::snprintf(x->nodeName, sizeof x->nodeName, "%s", args->nodeName);
    // Filled before the parts that receive it. It holds the context's own address, so the context
    // must stay at the same place in memory from here on.
    x->ref = ORVADataXBarCrossbarRef{x, &orvaDataXBarOps};

    // Each step that fails undoes the finished ones in reverse order.
    int step = 0;
    // The counter names the last finished step. If the flow control fails, for example, it stands
    // at 6, so the service table, both address pools and the multicast tables are freed and the
    // later parts are left alone. The result is -1, so a caller can return it directly.
    auto undo = [&]() {
        if (step >= 10) releaseORVAPhy(&x->phy);
        if (step >= 9) releaseORVADataXBarTxRxAgentTable(&x->agents);
        if (step >= 8) releaseORVADataXBarConnectionAgent(&x->connectionAgent);
        if (step >= 7) releaseORVADataXBarFlowControl(&x->flowControl);
        if (step >= 6) freeORVAServiceTable(x);
        if (step >= 5) freeORVAResourcePool(&x->localGroups);
        if (step >= 4) freeORVAResourcePool(&x->localServices);
        if (step >= 3 && x->multicastEnabled != 0) {
            freeORVASortedArray(&x->multicastGroups);
            freeORVAResourcePool(&x->multicastIndexes);
        }
        return -1;
    };
    // A base address whose last byte is 0 switches multicast off for the life of the context.
    // Otherwise the base is the start from which each group's own address is counted.
    if ((args->groupBaseIPv4 & 0xFFu) != 0) {
        x->groupBaseIPv4 = args->groupBaseIPv4;
        x->groupBasePort = args->groupBasePort;
        x->interfaceIPv4 = args->interfaceIPv4;
        // A failure here returns without the undo, because nothing else has been made yet.
        if (initORVAResourcePool(&x->multicastIndexes, ORVA_MULTICAST_GROUPS, 0, ORVA_MULTICAST_GROUPS, 4) != 0) {
            return -1;
        }
        // Group index 0 is never handed out.
        if (x->multicastIndexes.acquire(&x->multicastIndexes) != 0 ||
            initORVASortedArrayOf<ORVADataXBarMulticastGroupRecord>(&x->multicastGroups, ORVA_MULTICAST_GROUPS, 64,
                                                                     compareGroupRecords) != 0) {
            freeORVAResourcePool(&x->multicastIndexes);
            return -1;
        }
        // Set once both the index pool and the sorted table exist, since the undo and the release
        // free them according to this flag.
        x->multicastEnabled = 1;
    } else {
        x->multicastEnabled = 0;
    }
    step = 3;
    // The pool must hand out 0 first; that slot stays taken for the node itself, so services get
    // slots from 1 up. The element size is that of the service record, which the pool stores for
    // each slot.
    if (initORVAResourcePool(&x->localServices, ORVA_LOCAL_SERVICES, 0, ORVA_LOCAL_SERVICES,
                             static_cast<int32_t>(sizeof(ORVADataXBarServiceRecord))) != 0 ||
        x->localServices.acquire(&x->localServices) != 0) {
        // The step counter does not cover this pool yet, so it is freed here before the undo takes
        // back the rest.
        freeORVAResourcePool(&x->localServices);
        return undo();
    }
    step = 4;
    // Built like the service pool: index 0 is taken at once and is not handed out later.
    if (initORVAResourcePool(&x->localGroups, ORVA_LOCAL_GROUPS, 0, ORVA_LOCAL_GROUPS,
                             static_cast<int32_t>(sizeof(ORVADataXBarLocalGroupRecord))) != 0 ||
        x->localGroups.acquire(&x->localGroups) != 0) {
        freeORVAResourcePool(&x->localGroups);
        return undo();
    }
    step = 5;
    if (initORVAServiceTable(x, nullptr) != 0) return undo();
    step = 6;
    // The flow control gets the context itself, whereas the connection agent and the agent table
    // get the pair of context and operations.
    const ORVADataXBarFlowControlSettings fs{x->nodeAddress, 0, 0, 0, 0, x};
    if (initORVADataXBarFlowControl(&x->flowControl, &fs) != 0) return undo();
    step = 7;
    const ORVADataXBarConnectionAgentSettings cs{x->nodeAddress, x->nodeType, 0, 0, x->ref};
    if (initORVADataXBarConnectionAgent(&x->connectionAgent, &cs) != 0) return undo();
    step = 8;
    if (initORVADataXBarTxRxAgentTable(&x->agents, &x->ref) != 0) return undo();
    step = 9;
    if (initORVAPhy(&x->phy) != 0) return undo();
    // Set after the phy's own init and before its start, so that paths opened later can find their
    // crossbar through the phy and report their end.
    x->phy.owner = x;
    x->phy.pathEnded = onPathEnded;
    step = 10;
    // The network comes last because it is given a pointer to the phy. Its failure undoes the
    // whole series, the phy first.
    const ORVADataXBarNetworkSettings ns{x->nodeAddress, x->nodeType, &x->phy, 32, 64, 81920, 64};
    if (initORVADataXBarNetwork(&x->network, &ns) != 0) return undo();
    x->initialised = 1;
    return 0;
}

int startORVADataXBar(ORVADataXBarContext* crossbar) {
    if (crossbar == nullptr || crossbar->initialised == 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // The parts are started one after another even if one fails, and the results are joined by or.
    // After -1 some threads may therefore be running, and releaseORVADataXBar is the call that
    // stops them.
    int rc = startORVAPhy(&crossbar->phy);
    rc |= startORVADataXBarNetwork(&crossbar->network);
    rc |= startORVADataXBarConnectionAgent(&crossbar->connectionAgent);
    rc |= startORVADataXBarFlowControl(&crossbar->flowControl);
    rc |= startORVADataXBarTxRxAgentTable(&crossbar->agents);
    return rc;
}

int waitORVADataXBar(ORVADataXBarContext* crossbar) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    return waitORVAPhy(&crossbar->phy);
}

int releaseORVADataXBar(ORVADataXBarContext* crossbar) {
    // The flag is cleared at the end of a release, so a second one is refused instead of freeing
    // the parts twice.
    if (crossbar == nullptr || crossbar->initialised == 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarContext* x = crossbar;
    // Every thread first: the paths' pumps and the daemons, then the parts' own threads. The
    // agents' threads end as the agents are removed below, while the rest is still in place
    // (removing a local service's agent closes its connection in flow control).
    int rc = stopORVAPhy(&x->phy);
    rc |= stopORVADataXBarNetwork(&x->network);
    rc |= stopORVADataXBarConnectionAgent(&x->connectionAgent);
    rc |= stopORVADataXBarTxRxAgentTable(&x->agents);
    rc |= stopORVADataXBarFlowControl(&x->flowControl);
    rc |= releaseORVADataXBarTxRxAgentTable(&x->agents);
    rc |= releaseORVADataXBarConnectionAgent(&x->connectionAgent);
    // The network goes before the phy, to which it has held a pointer since the init.
    rc |= releaseORVADataXBarNetwork(&x->network);
    rc |= releaseORVAPhy(&x->phy);
    // The flow control outlives the agents, because removing an agent can still close a connection
    // in it.
    rc |= releaseORVADataXBarFlowControl(&x->flowControl);
    {
        // The pools are freed under the lock that the address calls take, so a call already inside
        // a pool finishes first.
        std::lock_guard<std::mutex> hold(x->poolLock);
        rc |= freeORVAResourcePool(&x->localServices);
        rc |= freeORVAResourcePool(&x->localGroups);
        if (x->multicastEnabled != 0) {
            rc |= freeORVASortedArray(&x->multicastGroups);
            rc |= freeORVAResourcePool(&x->multicastIndexes);
        }
    }
    rc |= freeORVAServiceTable(x);
    x->initialised = 0;
    return rc;
}

// ---- accessors ----------------------------------------------------------------------------

ORVADataXBarAddress getORVADataXBarNodeAddress(ORVADataXBarContext* crossbar) {
    // A missing crossbar gives -1, the same answer the address calls use for no address.
    return crossbar == nullptr ? -1 : crossbar->nodeAddress;
}
const char* getORVADataXBarName(ORVADataXBarContext* crossbar) {
    return crossbar == nullptr ? nullptr : crossbar->nodeName;
}
int32_t getORVADataXBarNodeType(ORVADataXBarContext* crossbar) {
    return crossbar == nullptr ? ORVA_NULL_NODE_TYPE : crossbar->nodeType;
}
ORVADataXBarNetwork* getORVADataXBarNetwork(ORVADataXBarContext* crossbar) {
    return crossbar == nullptr ? nullptr : &crossbar->network;
}
ORVADataXBarFlowControl* getORVADataXBarFlowControl(ORVADataXBarContext* crossbar) {
    return crossbar == nullptr ? nullptr : &crossbar->flowControl;
}
ORVAPhy* getORVADataXBarPhy(ORVADataXBarContext* crossbar) { return crossbar == nullptr ? nullptr : &crossbar->phy; }

int32_t getORVADataXBarNeighborType(ORVADataXBarContext* crossbar, ORVADataXBarAddress address) {
    if (crossbar == nullptr) return ORVA_NULL_NODE_TYPE;
    // An address that is no neighbour gives -1 and a trace line; a missing crossbar gives
    // ORVA_NULL_NODE_TYPE without one.
    if (!hasORVADataXBarNeighbor(&crossbar->network, address)) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kDataXBarSource) << "Unknown neighbor " << address;
        return -1;
    }
    return getORVADataXBarNetworkNeighborType(&crossbar->network, address);
}

// Agents are found by the pair of local and destination address. The calls in this crossbar pass
// the node's own address as local. Null means that the pair has no agent.
ORVADataXBarTxRxAgent* findORVADataXBarTxRxAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress local,
                                                 ORVADataXBarAddress destination) {
    if (crossbar == nullptr) return nullptr;
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&crossbar->agents, local, destination);
    return slot < 0 ? nullptr : getORVADataXBarTxRxAgent(&crossbar->agents, slot);
}

ORVAPhyChannel* getORVADataXBarSignallingReceiver(ORVADataXBarContext* crossbar, int32_t slot) {
    if (crossbar == nullptr || slot < 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return nullptr;
    }
    // The slot is that of the daemon whose announcements are wanted. The network hands back the
    // channel into which that daemon's messages are to be written.
    return registerORVADataXBarAnnouncementPath(&crossbar->network, slot);
}

// ---- daemons ------------------------------------------------------------------------------

int acceptORVADataXBarNodePath(ORVAPhyDaemon* daemon, int32_t pathId, int32_t) {
    // The crossbar is reached in two steps: the daemon's path is owned by the phy, and the phy by
    // the crossbar. This fits only a daemon whose path owner is still the phy.
    ORVAPhy* phy = daemon != nullptr && daemon->path != nullptr ? static_cast<ORVAPhy*>(daemon->path->owner) : nullptr;
    auto* x = phy != nullptr ? static_cast<ORVADataXBarContext*>(phy->owner) : nullptr;
    if (x == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // The peer's address is not known yet on an accepted socket, so 0 stands where the connecting
    // side enters its next hop.
    const ORVADataXBarPendingPath record{pathId, 0, 7, ORVA_PENDING_ACCEPTED, 0};
    // The path is entered and bound to the connection agent before its pumps start, so the first
    // frame received already has a channel to go to.
    if (addORVADataXBarConnectionAgentPath(x, &record) != 0 || startORVAPhyPathPumps(&x->phy, pathId) != 0) {
        // Undoes both steps whichever of them failed. The socket accepted for this path goes with
        // the release of the path.
        removeORVADataXBarPendingPath(&x->connectionAgent, &record);
        releaseORVAPhyPath(&x->phy, pathId);
        return -1;
    }
    return 0;
}

int openORVADataXBarTCPDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4, uint16_t port) {
    if (crossbar == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // The daemon has a fixed slot, which is also the one advertiseORVADataXBarTCPDaemon announces
    // and in which connectORVADataXBar looks up a neighbour's address.
    const int slot = openORVAPhyTCPDaemon(&crossbar->phy, ORVA_PHY_SLOT_TCP, "TCP Daemon Process", ipv4, port);
    if (slot < 0) return -1;
    // From here a socket accepted by this daemon becomes a pending path of the connection agent,
    // through the handler above.
    crossbar->phy.daemons[slot].accept = acceptORVADataXBarNodePath;
    crossbar->phy.daemons[slot].acceptContext = crossbar;
    return slot;
}

int advertiseORVADataXBarTCPDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4) {
    if (crossbar == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    return advertiseORVAPhyTCPDaemon(&crossbar->phy, ORVA_PHY_SLOT_TCP, ipv4);
}

int openORVADataXBarUDPSignallingDaemon(ORVADataXBarContext* crossbar, const uint32_t* group, uint16_t port,
                                        const uint32_t* interfaceIPv4) {
    if (crossbar == nullptr || group == nullptr || interfaceIPv4 == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    const int slot = openORVAPhySignallingDaemon(&crossbar->phy, ORVA_PHY_SLOT_SIGNALLING, "UDP Signalling Daemon",
                                                 group, port, interfaceIPv4);
    if (slot < 0) return -1;
    // What this daemon receives from the signalling group is handed to the network's announcement
    // channel registered for the same slot.
    ORVAPhyChannel* receiver = getORVADataXBarSignallingReceiver(crossbar, slot);
    if (receiver == nullptr) return -1;
    crossbar->phy.daemons[slot].receiver = receiver;
    return slot;
}

int openORVADataXBarDaemon(ORVADataXBarContext* crossbar, const ORVADataXBarDaemonAddress* address,
                           const ORVADataXBarDaemonSettings* settings) {
    // The slot must lie within the phy's daemon table, as it is used as an index below. A daemon
    // of this sort also needs its own procedure, and the kind and reserved words must be 0.
    if (crossbar == nullptr || address == nullptr || settings == nullptr || address->kind != 0 ||
        address->reserved0 != 0 || settings->slot < 0 || settings->slot >= ORVA_PHY_DAEMONS ||
        settings->procedure == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    const uint32_t ipv4 = address->ipv4;
    // The record is defined whole under the table's lock (recursive: the phy's open takes it too):
    // the communication daemon starts a defined daemon at its next look, which must find this
    // daemon's own procedure and owner, not the plain listener's.
    ORVAPhy* phy = &crossbar->phy;
    phy->paths.lockTable(&phy->paths);
    const int slot = openORVAPhyTCPDaemon(phy, settings->slot, settings->name, &ipv4, address->port);
    if (slot >= 0) {
        ORVAPhyDaemon& d = phy->daemons[slot];
        d.procedure = settings->procedure;
        // The procedure finds its user through the path's owner. This replaces the owner set by
        // the open, so acceptORVADataXBarNodePath, which expects the phy there, does not suit such
        // a daemon.
        d.path->owner = settings->user;
    }
    phy->paths.unlockTable(&phy->paths);
    return slot < 0 ? -1 : slot;
}

int advertiseORVADataXBarDaemon(ORVADataXBarContext* crossbar, const ORVADataXBarDaemonAddress* address,
                                const int32_t* slot) {
    // The slot comes from the caller, for example as returned by openORVADataXBarDaemon, and is
    // checked against the table's size before it is passed on.
    if (crossbar == nullptr || address == nullptr || slot == nullptr || *slot < 0 || *slot >= ORVA_PHY_DAEMONS) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    const uint32_t ipv4 = address->ipv4;
    return advertiseORVAPhyTCPDaemon(&crossbar->phy, *slot, &ipv4);
}

// ---- paths and agents ---------------------------------------------------------------------

int bindORVADataXBarPathToAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress destination, int32_t pathId) {
    // The path must already be listed for this destination in the network, so the neighbour entry
    // comes before the binding. This keeps one destination's frames out of another's agent.
    if (crossbar == nullptr || !hasORVADataXBarNeighborPath(&crossbar->network, destination, pathId)) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarTxRxAgent* agent = findORVADataXBarTxRxAgent(crossbar, crossbar->nodeAddress, destination);
    // The agent too must exist before the binding, because its channel is what the path is bound
    // to.
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    const ORVAPhyPathUplink up{getORVADataXBarTxRxAgentChannel(agent), 0, 1};
    return setORVAPhyPathUplink(&crossbar->phy, pathId, &up);
}

int bindORVADataXBarPathToConnectionAgent(ORVADataXBarContext* crossbar, int32_t pathId) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // Sends the path's received frames to the connection agent, which handles a path while it is
    // still pending.
    const ORVAPhyPathUplink up{getORVADataXBarConnectionAgentChannel(&crossbar->connectionAgent), 0, 0};
    return setORVAPhyPathUplink(&crossbar->phy, pathId, &up);
}

int addORVADataXBarConnectionAgentPath(ORVADataXBarContext* crossbar, const ORVADataXBarPendingPath* record) {
    if (crossbar == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // The record is entered before the binding, so the connection agent knows the path when frames
    // begin to reach it. A failed binding leaves the record in place; both callers here then
    // remove it.
    const int rc = addORVADataXBarPendingPath(&crossbar->connectionAgent, record);
    if (bindORVADataXBarPathToConnectionAgent(crossbar, record->pathId) != 0) return -1;
    return rc;
}

// Returns 1 when it made the agent, 0 when the pair already had one and -1 on failure.
// connectORVADataXBar tells a new agent, which needs a path, from an existing one by this result.
int openORVADataXBarTxRxAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress local, ORVADataXBarAddress destination) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // Agents are made for direct neighbours only; a distant target is served by the agent of its
    // next hop.
    if (!hasORVADataXBarNeighbor(&crossbar->network, destination)) return -1;
    ORVADataXBarTxRxAgentTable* table = &crossbar->agents;
    if (findORVADataXBarTxRxAgentSlot(table, local, destination) >= 0) return 0;
    ORVADataXBarTxRxAgent* agent = acquireORVADataXBarTxRxAgent(table, local, destination);
    if (agent == nullptr) {
        // Another thread may have made the pair's agent meanwhile.
        return findORVADataXBarTxRxAgentSlot(table, local, destination) >= 0 ? 0 : -1;
    }
    const ORVADataXBarTxRxAgentSettings settings{crossbar->nodeAddress, destination, crossbar->ref};
    // An agent that was entered but could not be initialised or started is taken out again, so a
    // later call does not find it and report 0.
    if (initORVADataXBarTxRxAgent(agent, &settings) != 0 || startORVADataXBarTxRxAgent(agent) != 0) {
        removeORVADataXBarTxRxAgent(table, agent->slotId);
        return -1;
    }
    return 1;
}

int closeORVADataXBarTxRxAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress local, ORVADataXBarAddress destination) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarRoute route{};
    // An agent still in use is kept: while its destination is a neighbour with a route, the call
    // does nothing and returns 0. To force the end, remove the neighbour entry first.
    if (hasORVADataXBarNeighbor(&crossbar->network, destination) &&
        findORVADataXBarRoute(&crossbar->network, destination, &route) == 0) {
        return 0;
    }
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&crossbar->agents, local, destination);
    // A pair without an agent counts as closed and gives 0, so a repeated close is harmless to the
    // caller's result.
    return slot < 0 ? 0 : removeORVADataXBarTxRxAgent(&crossbar->agents, slot);
}

// Makes a local service or a group reachable over an existing path and returns its connection,
// already up. The steps build on each other: neighbour entry, agent, binding, connection.
int32_t attachORVADataXBarPath(ORVADataXBarContext* crossbar, ORVADataXBarAddress address, int32_t pathId) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarContext* x = crossbar;
    const int32_t cls = getORVADataXBarAddressClass(x->nodeAddress, address);
    // Only services and groups of these three classes can be attached; an address of another class
    // is refused before anything is made.
    if (cls != ORVA_ADDRESS_CLASS_SERVICE && cls != ORVA_ADDRESS_CLASS_MULTICAST && cls != ORVA_ADDRESS_CLASS_LOCAL_GROUP) {
        return -1;
    }
    // Only a result of 1 goes on. Otherwise the call returns without an undo, so an entry it did
    // not make is left untouched.
    if (addORVADataXBarNeighborLocked(&x->network, address, cls, pathId) != 1) return -1;
    setORVADataXBarNeighborLife(&x->network, address, ORVA_ATTACHED_LIFE_US);
    if (openORVADataXBarTxRxAgent(x, x->nodeAddress, address) < 0) {
        removeORVADataXBarNeighbor(&x->network, address);
        return -1;
    }
    // Stays -1 if the binding fails, so that a failed binding and a failed connection share the
    // one undo below.
    int32_t connection = -1;
    if (bindORVADataXBarPathToAgent(x, address, pathId) == 0) {
        connection = createORVADataXBarConnection(&x->flowControl, address, -1, -1);
    }
    if (connection < 0) {
        // Taken back in the reverse order of making: the agent first, then the neighbour entry it
        // was made for. The path itself stays with the caller.
        removeAgentOf(x, address);
        removeORVADataXBarNeighbor(&x->network, address);
        return -1;
    }
    // Set to up directly, without the handshake and the wait that connectORVADataXBar goes
    // through.
    setORVADataXBarHandshakeState(&x->flowControl, connection, ORVA_FLOW_UP);
    return connection;
}

// ---- address pools ------------------------------------------------------------------------

ORVADataXBarAddress allocateORVADataXBarService(ORVADataXBarContext* crossbar) {
    if (crossbar == nullptr || crossbar->localServices.acquire == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // Held over both the taking of the slot and the writing of its record, so no other thread can
    // read a new slot with an old record in it.
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    const int32_t slot = crossbar->localServices.acquire(&crossbar->localServices);
    // The pool is exhausted. As slot 0 stays with the node, at most ORVA_LOCAL_SERVICES - 1
    // services can exist at once.
    if (slot < 0) return -1;
    const ORVADataXBarAddress address = makeORVADataXBarServiceAddress(crossbar->nodeAddress, slot);
    // A new service starts in use but with -1 for both its agent and its connection, which are
    // entered later through setORVADataXBarServiceRecord.
    const ORVADataXBarServiceRecord r{slot, address, -1, -1, 1};
    crossbar->localServices.update(&crossbar->localServices, slot, &r);
    return address;
}

int releaseORVADataXBarService(ORVADataXBarContext* crossbar, ORVADataXBarAddress address) {
    // Slot 0 is the node itself and is never given back.
    if (!own(crossbar, address, ORVA_ADDRESS_CLASS_SERVICE) || (address & 0xFF) == 0 ||
        crossbar->localServices.release == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    // The low byte of a service address is its slot: an address ending in 0x05 gives back slot 5.
    return crossbar->localServices.release(&crossbar->localServices, address & 0xFF);
}

int setORVADataXBarServiceRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                 const ORVADataXBarServiceRecord* record) {
    // The slot inside the record must agree with the address, otherwise the record would describe
    // another service than the one it is stored under.
    if (!own(crossbar, address, ORVA_ADDRESS_CLASS_SERVICE) || record == nullptr ||
        crossbar->localServices.update == nullptr || record->slot != (address & 0xFF)) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    return crossbar->localServices.update(&crossbar->localServices, address & 0xFF, record);
}

int getORVADataXBarServiceRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                 ORVADataXBarServiceRecord* record) {
    if (!own(crossbar, address, ORVA_ADDRESS_CLASS_SERVICE) || record == nullptr ||
        crossbar->localServices.getById == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    // The pool returns a pointer to its own storage, so the record is copied out before the lock
    // is let go; afterwards another thread may change it.
    const void* element = crossbar->localServices.getById(&crossbar->localServices, address & 0xFF);
    if (element == nullptr) return -1;
    std::memcpy(record, element, sizeof *record);
    return 0;
}

ORVADataXBarAddress allocateORVADataXBarLocalGroup(ORVADataXBarContext* crossbar) {
    if (crossbar == nullptr || crossbar->localGroups.acquire == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // As with services, the index is taken and its record written under one hold of the lock.
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    const int32_t index = crossbar->localGroups.acquire(&crossbar->localGroups);
    if (index < 0) return -1;
    const ORVADataXBarAddress address = makeORVADataXBarLocalGroupAddress(crossbar->nodeAddress, index);
    // The group begins without an agent or a connection, shown by the two -1 words;
    // openORVADataXBarUDPGroup fills them in once the path is entered.
    const ORVADataXBarLocalGroupRecord r{index, address, -1, -1, 1, {0, 0}};
    crossbar->localGroups.update(&crossbar->localGroups, index, &r);
    return address;
}

int releaseORVADataXBarLocalGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress address) {
    if (!own(crossbar, address, ORVA_ADDRESS_CLASS_LOCAL_GROUP) || crossbar->localGroups.release == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    // The index sits in bits 8 to 14. With 0x8500 as the low half, the shift gives 0x85 and the
    // mask drops bit 15, leaving index 5.
    return crossbar->localGroups.release(&crossbar->localGroups, (address >> 8) & 0x7F);
}

int setORVADataXBarLocalGroupRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                    const ORVADataXBarLocalGroupRecord* record) {
    if (!own(crossbar, address, ORVA_ADDRESS_CLASS_LOCAL_GROUP) || record == nullptr ||
        crossbar->localGroups.update == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    // The whole record is replaced, so a caller that wants to change one field reads the record
    // first and writes it back complete.
    return crossbar->localGroups.update(&crossbar->localGroups, (address >> 8) & 0x7F, record);
}

int getORVADataXBarLocalGroupRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                    ORVADataXBarLocalGroupRecord* record) {
    if (!own(crossbar, address, ORVA_ADDRESS_CLASS_LOCAL_GROUP) || record == nullptr ||
        crossbar->localGroups.getById == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    const void* element = crossbar->localGroups.getById(&crossbar->localGroups, (address >> 8) & 0x7F);
    if (element == nullptr) return -1;
    // Copied while the lock is held, because the element lies in the pool itself.
    std::memcpy(record, element, sizeof *record);
    return 0;
}

ORVADataXBarAddress allocateORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar) {
    if (crossbar == nullptr || crossbar->multicastEnabled == 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    // Takes an index only. The group has no record until createORVADataXBarMulticastGroup enters
    // one, so the lookups do not find it yet.
    const int32_t index = crossbar->multicastIndexes.acquire(&crossbar->multicastIndexes);
    if (index < 0) return -1;
    return makeORVADataXBarMulticastAddress(crossbar->nodeAddress, index);
}

int releaseORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress address) {
    // Besides the class, the node part must be this node's own. The mask 0x7FFF0000 drops the top
    // bit and the lower 16 bits, so a group made by another node is refused and its index is not
    // mistaken for a local one.
    if (crossbar == nullptr || crossbar->multicastEnabled == 0 ||
        getORVADataXBarAddressClass(crossbar->nodeAddress, address) != ORVA_ADDRESS_CLASS_MULTICAST ||
        (address & 0x7FFF0000) != crossbar->nodeAddress) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    return crossbar->multicastIndexes.release(&crossbar->multicastIndexes, (address >> 8) & 0x7F);
}

// Takes an index, derives the group's socket address from it and enters a record. No path is
// opened here; that is the work of openORVADataXBarMulticastGroup.
ORVADataXBarAddress createORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar) {
    const ORVADataXBarAddress address = allocateORVADataXBarMulticastGroup(crossbar);
    if (address < 0) return -1;
    const int32_t index = (address >> 8) & 0x7F;
    ORVADataXBarMulticastGroupRecord r{};
    r.index = index;
    r.address = address;
    // Agent and connection at -1 mark a group that is not yet open, and the open call tests for
    // just that.
    r.agentWord = -1;
    r.connection = -1;
    r.open = 1;
    // Address and port both move with the index: with a base ending in 16 and a base port of 5000,
    // index 3 gives an address ending in 19 and port 5003. The port is cut to 16 bits.
    r.groupIPv4 = crossbar->groupBaseIPv4 + static_cast<uint32_t>(index);
    r.interfaceIPv4 = crossbar->interfaceIPv4;
    r.port = static_cast<uint16_t>(crossbar->groupBasePort + index);
    int inserted;
    {
        // Confined to its own block because the mutex is not recursive, and the release in the
        // failure branch below takes it again.
        std::lock_guard<std::mutex> hold(crossbar->poolLock);
        inserted = crossbar->multicastGroups.insert(&crossbar->multicastGroups, &r);
    }
    if (inserted != 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        // Without this the index would stay taken although no record refers to it.
        releaseORVADataXBarMulticastGroup(crossbar, address);
        return -1;
    }
    return address;
}

int deleteORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress address) {
    if (crossbar == nullptr || crossbar->multicastEnabled == 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarMulticastGroupRecord key{};
    // Only the address is needed in the key, as compareGroupRecords looks at nothing else.
    key.address = address;
    int rc;
    {
        // Let go before the release of the index below, which locks the same mutex itself.
        std::lock_guard<std::mutex> hold(crossbar->poolLock);
        rc = crossbar->multicastGroups.removeByKey(&crossbar->multicastGroups, &key);
    }
    // The index is given back even if no record was found, and a failure of either step makes the
    // result non-zero.
    return rc | releaseORVADataXBarMulticastGroup(crossbar, address);
}

int getORVADataXBarMulticastGroupRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                        ORVADataXBarMulticastGroupRecord* record) {
    // With multicast switched off the table was not built, so the call must end before it is used.
    if (crossbar == nullptr || record == nullptr || crossbar->multicastEnabled == 0) return -1;
    ORVADataXBarMulticastGroupRecord key{};
    key.address = address;
    std::lock_guard<std::mutex> hold(crossbar->poolLock);
    const void* element = crossbar->multicastGroups.getByKey(&crossbar->multicastGroups, &key);
    if (element == nullptr) return -1;
    // The caller gets a copy, which may be out of date once the lock is released. Changes have to
    // go through the table's update.
    std::memcpy(record, element, sizeof *record);
    return 0;
}

// ---- connections --------------------------------------------------------------------------

int32_t connectORVADataXBar(ORVADataXBarContext* crossbar, const ORVADataXBarAddress* destination,
                            const ORVADataXBarConnectOptions* options) {
    // A route kind of -1 leaves the choice of route to the network; otherwise the value names the
    // transport that the route must have. Values from 3 up are refused.
    if (crossbar == nullptr || destination == nullptr || options == nullptr || *destination < 0 ||
        options->routeKind >= 3) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarContext* x = crossbar;
    ORVADataXBarFlowControl* flow = &x->flowControl;
    const int32_t target = *destination;
    ORVADataXBarRoute route{};
    const bool routed = options->routeKind == -1
                            ? findORVADataXBarRoute(&x->network, target, &route) == 0
                            : findORVADataXBarRouteByTransport(&x->network, target, options->routeKind, &route) == 0;
    int32_t via;
    int32_t kind = options->routeKind == -1 ? 0 : options->routeKind;
    int32_t pathId = -1;
    if (routed) {
        // The connection belongs to the target, but agent and path belong to the next hop, so
        // targets behind the same hop share one agent.
        via = route.nextHop;
        pathId = route.pathId;
        // A route's transport replaces the assumed kind only if it is TCP or UDP; otherwise the
        // kind asked for, or 0, stands.
        if (route.transport == ORVA_TRANSPORT_TCP || route.transport == ORVA_TRANSPORT_UDP) kind = route.transport;
    } else if (hasORVADataXBarNeighbor(&x->network, target)) {
        // A neighbour without a usable route is its own next hop. The path id stays -1 until a
        // path is made below.
        via = target;
        kind = 0;
    } else {
        return -1;
    }
    const int32_t connection = createORVADataXBarConnection(flow, target, -1, -1);
    if (connection < 0) return -1;
    // A service type of -1 means that none is given, and the connection keeps its own setting.
    if (options->serviceType != -1) {
        setORVADataXBarConnectionSetting(flow, connection, ORVA_SETTING_SERVICE_TYPE, &options->serviceType);
    }
    const int opened = openORVADataXBarTxRxAgent(x, x->nodeAddress, via);
    if (opened < 0) {
        closeORVADataXBarConnection(flow, connection);
        return -1;
    }
    // A path is made for a new agent, which has none yet, or on request by flag 1 or 4. With an
    // existing agent and neither flag, the connection goes over what is already there.
    if (opened == 1 || (options->flags & 5) != 0) {
        // A transport path: a direct TCP connection to the next hop's announced daemon.
        bool made = false;
        // Only kind 0 has a way to make a path here. For another kind the variable made stays
        // false, and the connection is given up below.
        if (kind == 0) {
            int32_t block[4] = {};
            int32_t size = sizeof block;
            // Asks for the TCP daemon address that the next hop has announced. The third and
            // fourth words of the block are its IPv4 address and port. Without an announcement no
            // path can be made.
            if (getORVADataXBarNeighborInfo(&x->network, via, ORVA_PHY_SLOT_TCP, block, &size) == 0) {
                const uint32_t ipv4 = static_cast<uint32_t>(block[2]);
                const int32_t path = openORVAPhyTCPClientPath(&x->phy, &ipv4, static_cast<uint16_t>(block[3]));
                if (path >= 0) {
                    // Here the next hop is known and entered, and the state says that this side
                    // has yet to start, in contrast to the record of an accepted path.
                    const ORVADataXBarPendingPath record{path, via, 7, ORVA_PENDING_TO_START, 0};
                    // As on the accepting side, the path is entered and bound before its pumps
                    // run, so no early answer lacks a channel.
                    if (addORVADataXBarConnectionAgentPath(x, &record) == 0 &&
                        startORVAPhyPathPumps(&x->phy, path) == 0) {
                        made = true;
                        pathId = path;
                    } else {
                        removeORVADataXBarPendingPath(&x->connectionAgent, &record);
                        releaseORVAPhyPath(&x->phy, path);
                    }
                }
            }
        }
        if (!made) {
            closeORVADataXBarConnection(flow, connection);
            // The agent is removed only if this call made it; an agent found in place may be
            // carrying other connections.
            if (opened == 1) removeAgentOf(x, via);
            return -1;
        }
    }
    // The state is set before the wait, which then blocks this thread until the flow control
    // reports the outcome. On a failure the connection is closed, while the agent and the path
    // stay.
    setORVADataXBarHandshakeState(flow, connection, ORVA_FLOW_CONNECTING);
    if (waitORVADataXBarConnection(flow, connection) != 0) {
        closeORVADataXBarConnection(flow, connection);
        return -1;
    }
    setORVADataXBarHandshakeState(flow, connection, ORVA_FLOW_UP);
    // Flag 1 asks for the route to be kept with the connection. The stored path id is that of the
    // new path if one was made, otherwise the one from the route, or -1 when there was neither.
    if ((options->flags & 1) != 0) {
        const ORVADataXBarRoute stored{target, via, pathId, 0, 0, kind};
        setORVADataXBarConnectionSetting(flow, connection, ORVA_SETTING_ROUTE, &stored);
    }
    return connection;
}

int disconnectORVADataXBar(ORVADataXBarContext* crossbar, int32_t connection) {
    if (crossbar == nullptr || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    return disconnectORVADataXBarConnection(&crossbar->flowControl, connection);
}

int disconnectORVADataXBarOwned(ORVADataXBarContext* crossbar, int32_t connection, int32_t ownerId) {
    if (crossbar == nullptr || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // The owner id goes along to the flow control, in contrast to disconnectORVADataXBar, which
    // names just the connection.
    return disconnectORVADataXBarOwnedConnection(&crossbar->flowControl, connection, ownerId);
}

int setORVADataXBarConnectionOwner(ORVADataXBarContext* crossbar, int32_t connection,
                                   const ORVADataXBarConnectionOwner* owner) {
    if (crossbar == nullptr || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    return setORVADataXBarFlowControlOwner(&crossbar->flowControl, connection, owner);
}

namespace {

// Undo of a group open: the network entry, the agent, the path and (for a created group) the
// group itself.
void undoGroupOpen(ORVADataXBarContext* x, int32_t address, int32_t path, bool neighbor) {
    // The agent can exist only if the neighbour entry was made, so the one flag covers both. A
    // missing agent is tolerated, as the open may have failed between the two.
    if (neighbor) {
        removeAgentOf(x, address);
        removeORVADataXBarNeighbor(&x->network, address);
    }
    if (path >= 0) {
        // Closed first and then released, so that the socket is shut before the path's slot is
        // given back. A path id of -1 means that none was opened.
        closeORVAPhyPath(&x->phy, path, nullptr);
        releaseORVAPhyPath(&x->phy, path);
    }
}

// Network entry, agent, binding and an up connection with settings 1 and 2 for a group path.
int32_t enterGroup(ORVADataXBarContext* x, int32_t address, int32_t cls, int32_t path, bool* neighbor,
                   const ORVADataXBarRoute* route) {
    *neighbor = false;
    // The flag handed back is set only after this succeeds. It tells the caller's undo whether the
    // entry is its own to remove.
    if (addORVADataXBarNeighborLocked(&x->network, address, cls, path) != 1) return -1;
    *neighbor = true;
    setORVADataXBarNeighborLife(&x->network, address, ORVA_ATTACHED_LIFE_US);
    if (openORVADataXBarTxRxAgent(x, x->nodeAddress, address) < 0) return -1;
    // The binding comes before the connection is created, and on a failure of either the agent and
    // the entry are left for the caller to take back.
    if (bindORVADataXBarPathToAgent(x, address, path) != 0) return -1;
    const int32_t connection = createORVADataXBarConnection(&x->flowControl, address, -1, -1);
    if (connection < 0) return -1;
    const uint8_t on = 1;
    // A group's connection is marked as framed and persistent before it goes up, so these settings
    // hold from the first message on.
    setORVADataXBarConnectionSetting(&x->flowControl, connection, ORVA_SETTING_FRAMED, &on);
    setORVADataXBarConnectionSetting(&x->flowControl, connection, ORVA_SETTING_PERSISTENT, &on);
    if (route != nullptr) setORVADataXBarConnectionSetting(&x->flowControl, connection, ORVA_SETTING_ROUTE, route);
    // No handshake is made with a group, so the connection goes straight to up.
    setORVADataXBarHandshakeState(&x->flowControl, connection, ORVA_FLOW_UP);
    return connection;
}

}  // namespace

// Opens a known group, or makes a new one when the address is -1, and returns its connection. The
// address of a new group is written back through the pointer.
int32_t openORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress* group,
                                       const ORVADataXBarGroupOptions* options) {
    if (crossbar == nullptr || group == nullptr || crossbar->multicastEnabled == 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarContext* x = crossbar;
    bool created = false;
    if (*group == -1) {
        const ORVADataXBarAddress made = createORVADataXBarMulticastGroup(x);
        if (made < 0) {
            com_kelmo::csSetFailureCause("the crossbar's table of multicast groups is full");
            return -1;
        }
        *group = made;
        created = true;
    }
    const ORVADataXBarAddress address = *group;
    // Takes back what has been made so far: -1 and false say that there is no path or entry yet. A
    // group the caller brought along stays in the table, and only one created by this call is
    // deleted.
    auto fail = [&](int32_t path, bool neighbor) {
        undoGroupOpen(x, address, path, neighbor);
        if (created) deleteORVADataXBarMulticastGroup(x, address);
        return -1;
    };
    ORVADataXBarMulticastGroupRecord r{};
    // Both words must still be -1. This refuses a second open of the same group, which would
    // otherwise put a new path and connection over the first.
    if (getORVADataXBarMulticastGroupRecord(x, address, &r) != 0 || r.agentWord != -1 || r.connection != -1) {
        com_kelmo::csSetFailureCause("the crossbar's group " + com_kelmo::csHexId(static_cast<uint32_t>(address)) +
                                     " is unknown or open already");
        return fail(-1, false);
    }
    // The options replace the derived address, port and interface. The new values reach the table
    // only with the update further down, when the path has been entered.
    if (options != nullptr) {
        r.groupIPv4 = options->groupIPv4;
        r.port = options->port;
        r.interfaceIPv4 = options->interfaceIPv4;
    }
    const int32_t path = openORVAPhyMulticastPath(&x->phy, &r.groupIPv4, r.port, &r.interfaceIPv4);
    if (path < 0) return fail(-1, false);
    bool neighbor = false;
    const int32_t connection = enterGroup(x, address, ORVA_ADDRESS_CLASS_MULTICAST, path, &neighbor, nullptr);
    if (connection < 0) {
        com_kelmo::csSetFailureCause("the crossbar could not enter the group's path (neighbour, agent or connection)");
        return fail(path, neighbor);
    }
    r.agentWord = findORVADataXBarTxRxAgentSlot(&x->agents, x->nodeAddress, address);
    r.connection = connection;
    r.open = 1;
    int updated;
    {
        // The block ends before the failure handling, since deleting the group takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> hold(x->poolLock);
        updated = x->multicastGroups.update(&x->multicastGroups, &r);
    }
    // The record is brought up to date before the pumps start, so the first message received finds
    // the group with its agent and connection. If the update failed, the pumps are not started.
    if (updated != 0 || startORVAPhyPathPumps(&x->phy, path) != 0) {
        com_kelmo::csSetFailureCause(updated != 0 ? "the crossbar's group record could not be updated"
                                                  : "the group path's receive or send thread did not start");
        // The connection is closed before the undo removes the agent and the path under it.
        closeORVADataXBarConnection(&x->flowControl, connection);
        return fail(path, neighbor);
    }
    return connection;
}

// Takes a new local group address for a UDP receiving path and returns the connection. Unlike the
// multicast open, it makes a new group at each call and does not reopen one.
int32_t openORVADataXBarUDPGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress* address, const int32_t* record) {
    if (crossbar == nullptr || address == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    ORVADataXBarContext* x = crossbar;
    const ORVADataXBarAddress group = allocateORVADataXBarLocalGroup(x);
    if (group < 0) {
        com_kelmo::csSetFailureCause("the crossbar's table of local groups is full");
        return -1;
    }
    // The third word is the IPv4 address and the low 16 bits of the fourth are the port; the upper
    // half of that word is ignored.
    const uint32_t ipv4 = static_cast<uint32_t>(record[2]);
    const uint16_t port = static_cast<uint16_t>(record[3] & 0xFFFF);
    const int32_t path = openORVAPhyUDPReceiverPath(&x->phy, &ipv4, port);
    if (path < 0) {
        releaseORVADataXBarLocalGroup(x, group);
        return -1;
    }
    bool neighbor = false;
    // The group is both target and next hop, because its messages arrive directly on this path.
    const ORVADataXBarRoute route{group, group, path, 0, 0, ORVA_TRANSPORT_UDP};
    const int32_t connection = enterGroup(x, group, ORVA_ADDRESS_CLASS_LOCAL_GROUP, path, &neighbor, &route);
    const int32_t index = (group >> 8) & 0x7F;
    // Built even when the connection failed and is then not stored, as the next line tests the
    // connection first.
    const ORVADataXBarLocalGroupRecord r{index, group,
                                         findORVADataXBarTxRxAgentSlot(&x->agents, x->nodeAddress, group),
                                         connection, 1, {0, 0}};
    const bool entered = connection >= 0 && setORVADataXBarLocalGroupRecord(x, group, &r) == 0;
    if (!entered || startORVAPhyPathPumps(&x->phy, path) != 0) {
        com_kelmo::csSetFailureCause(!entered ? "the crossbar could not enter the UDP path (neighbour, agent or connection)"
                                              : "the UDP path's receive or send thread did not start");
        // Taken back from the top down: connection, agent and entry, path, and last the group
        // address, so the address is not free for others while parts of this group still use it.
        if (connection >= 0) closeORVADataXBarConnection(&x->flowControl, connection);
        undoGroupOpen(x, group, path, neighbor);
        releaseORVADataXBarLocalGroup(x, group);
        return -1;
    }
    *address = group;
    // The address is handed to the caller only on this path; after a failure the caller's variable
    // is unchanged.
    return connection;
}

// ---- messages -----------------------------------------------------------------------------

int sendORVADataXBarMessage(ORVADataXBarContext* crossbar, int32_t connection, int32_t elementCode,
                            ORVADataXBarMessage* message) {
    // An empty message is refused like a missing one, so a length of 0 or less does not reach the
    // flow control.
    if (crossbar == nullptr || message == nullptr || message->data == nullptr || message->length <= 0 ||
        connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    // An address sent along takes room in the frame as well, so it counts towards both limits
    // below.
    const int32_t extra = message->address != nullptr ? ORVA_ADDRESS_RECORD_BYTES : 0;
    if (message->length + ORVA_FLOW_HEADER_BYTES + extra > ORVA_PHY_MAX_FRAME) return -1;
    // A framed message goes on the wire behind a 32-byte frame header, and no stream carries a
    // frame above 10218 bytes: what cannot travel is refused here rather than lost on the way.
    if (getORVADataXBarConnectionFramed(&crossbar->flowControl, connection) == 1 &&
        message->length + ORVA_PHY_WIRE_LONG_HEADER + extra > ORVA_PHY_MAX_FRAME) {
        return -1;
    }
    // One buffer for each thread saves an allocation per message and needs no lock. Its contents
    // last only until the same thread sends again.
    thread_local std::vector<uint8_t> buffer(ORVA_FLOW_BUFFER_BYTES);
    // An element code of -1 stands for the default, 32-bit elements. The connection is the first
    // word of the header, which the receiving side relies on.
    const ORVADataXBarMessageHeader header{connection, elementCode == -1 ? ORVA_ELEMENT_32 : elementCode, 0,
                                           ORVA_CLASS_DATA};
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + ORVA_FLOW_HEADER_BYTES, message->data, static_cast<size_t>(message->length));
    ORVADataXBarMessage m{message->address, buffer.data(), message->length + ORVA_FLOW_HEADER_BYTES};
    // Outgoing messages use queue 1 and the receive call queue 0, so a connection's own messages
    // are not read back.
    return sendORVADataXBarConnectionMessage(&crossbar->flowControl, connection, 1, &m);
}

namespace {

// Takes the flow header off a received message and copies the payload out.
int deliverPayload(const uint8_t* buffer, int32_t length, int32_t* connection, int32_t* elementCode,
                   ORVADataXBarMessage* message) {
    // Checked before the header is copied, so that a short message is not read beyond its end.
    if (length < ORVA_FLOW_HEADER_BYTES) return -1;
    ORVADataXBarMessageHeader h;
    std::memcpy(&h, buffer, sizeof h);
    // Reported before the later checks, so the caller learns the connection even when the payload
    // is then refused.
    if (connection != nullptr) *connection = h.connection;
    // The header is taken off in place, while the source buffer is const, so the work is done on a
    // copy of the message.
    thread_local std::vector<uint8_t> copy(ORVA_FLOW_BUFFER_BYTES);
    std::memcpy(copy.data(), buffer, static_cast<size_t>(length));
    ORVADataXBarMessage m{message->address, copy.data(), length};
    int32_t code = 0;
    const int payload = removeORVADataXBarMessageHeader(&code, &m);
    if (payload < 0) return -1;
    if (elementCode != nullptr) *elementCode = code;
    // On entry the length is the room the caller offers, on return the payload's size. A payload
    // of 100 bytes for a room of 80 gives -1; nothing is copied, and the message has already left
    // its queue.
    if (message->length < payload) return -1;
    std::memcpy(message->data, copy.data(), static_cast<size_t>(payload));
    message->length = payload;
    return payload;
}

}  // namespace

int receiveORVADataXBarMessage(ORVADataXBarContext* crossbar, int32_t connection, int32_t* elementCode,
                               ORVADataXBarMessage* message) {
    if (crossbar == nullptr || message == nullptr || message->data == nullptr || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    thread_local std::vector<uint8_t> buffer(ORVA_FLOW_BUFFER_BYTES);
    // The reading buffer is separate from the copy used while unpacking, so the two do not
    // overwrite each other on the same thread.
    ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_RECEIVE_BUFFER_BYTES};
    const int length = receiveORVADataXBarConnectionMessage(&crossbar->flowControl, connection, 0, &m);
    if (length < ORVA_FLOW_HEADER_BYTES) return -1;
    int32_t owner = -1;
    std::memcpy(&owner, buffer.data(), sizeof owner);
    // The first word names the connection the message was sent for. A message for another one is
    // dropped and not handed to the wrong reader.
    if (owner != connection) return -1;
    return deliverPayload(buffer.data(), length, nullptr, elementCode, message);
}

int receiveORVADataXBarChannelMessage(ORVADataXBarContext* crossbar, ORVAPhyChannel* channel, int32_t* connection,
                                      int32_t* elementCode, ORVADataXBarMessage* message) {
    if (crossbar == nullptr || channel == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    thread_local std::vector<uint8_t> buffer(ORVA_FLOW_BUFFER_BYTES);
    ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_RECEIVE_BUFFER_BYTES};
    // Reads a channel directly and not a connection's own queue. The sender's connection is
    // therefore reported to the caller instead of being compared with an expected one.
    const int length = readORVAPhyChannel(channel, 0, &m);
    if (length < ORVA_FLOW_HEADER_BYTES) return -1;
    return deliverPayload(buffer.data(), length, connection, elementCode, message);
}

std::string describeORVADataXBarConnectionPeer(ORVADataXBarContext* crossbar, int32_t connection) {
    // The peer as its record knows it, or as it was known when its record went (a client that
    // left before its refusal is said is still named by its address).
    ORVADataXBarConnectionPeerMemo memo{};
    // With nothing known about the peer, the text falls back to the bare connection number, so the
    // caller gets a usable name in each case.
    if (crossbar == nullptr || !getORVADataXBarConnectionPeerMemo(&crossbar->flowControl, connection, &memo))
        return "connection " + std::to_string(connection);
    const int32_t peer = memo.remote;
    char who[32];
    if (peer != -1) {
        std::snprintf(who, sizeof who, "0x%08X", static_cast<unsigned>(peer));
    } else {
        std::snprintf(who, sizeof who, "connection %d", connection);
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    ORVADataXBarRoute route{};
    if (peer != -1 && findORVADataXBarRoute(&crossbar->network, peer, &route) == 0 && route.pathId >= 0) {
        // The path record may be cleared by a release, so address and port are copied out under
        // the table's lock and used after it.
        crossbar->phy.paths.lockTable(&crossbar->phy.paths);
        if (const ORVAPhyPath* p = getORVAPhyPath(&crossbar->phy, route.pathId)) {
            ip = p->socket.peerIPv4;
            port = p->socket.peerPort;
        }
        crossbar->phy.paths.unlockTable(&crossbar->phy.paths);
    }
    if (ip == 0) {
        // The route and its socket went with the client: the address its connection came from.
        ip = memo.ipv4;
        port = memo.port;
    }
    // Without an address from either source, the peer is named by its crossbar address or
    // connection number alone.
    if (ip == 0) return who;
    char text[80];
    // The high byte is printed first, as the address is held in host order. The longest text, 21
    // characters of address and port with the name in brackets, fits well within the 80 bytes.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u (%s)", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                  port, who);
    return text;
}

bool orvaDataXBarConnectionPeerGone(ORVADataXBarContext* crossbar, int32_t connection) {
    ORVADataXBarFlowControl* flow = crossbar != nullptr ? &crossbar->flowControl : nullptr;
    // Without a crossbar or an initialised flow control there is no connection left to speak of,
    // so the peer counts as gone.
    if (flow == nullptr || flow->lock == nullptr) return true;
    int32_t peer = -1;
    lockORVARecursiveMutex(&flow->lock);
    // The connection id is an index into the table. A negative id, one beyond the end or an empty
    // entry means that the connection is unknown, and the answer is then true.
    const bool known = connection >= 0 && connection < static_cast<int32_t>(flow->connections.size()) &&
                       flow->connections[static_cast<size_t>(connection)];
    if (known) peer = flow->connections[static_cast<size_t>(connection)]->remote;
    unlockORVARecursiveMutex(&flow->lock);
    if (!known) return true;
    // A connection whose remote address is not yet known is not reported as gone, nor is one whose
    // route has no path of its own to look at.
    if (peer == -1) return false;
    // The peer's route and path go with its socket, before the connection record does.
    ORVADataXBarRoute route{};
    if (findORVADataXBarRoute(&crossbar->network, peer, &route) != 0) return true;
    if (route.pathId < 0) return false;
    // Gone is the assumption: it holds if the path record is missing or its socket is already
    // closed, and only an open socket can overturn it.
    bool gone = true;
    crossbar->phy.paths.lockTable(&crossbar->phy.paths);
    if (const ORVAPhyPath* p = getORVAPhyPath(&crossbar->phy, route.pathId)) {
        const int fd = p->socket.socket.load();
        if (fd >= 0) {
            // A peer's FIN or reset is seen at once, whatever bytes it sent before are still unread.
            pollfd f{fd, POLLRDHUP, 0};
            // The time-out of 0 makes this a look without waiting, which matters because the
            // table's lock is held. No event, or none of these four, means that the peer is still
            // there.
            gone = ::poll(&f, 1, 0) > 0 && (f.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
    }
    crossbar->phy.paths.unlockTable(&crossbar->phy.paths);
    return gone;
}

int forEachORVADataXBarPath(ORVADataXBarContext* crossbar, ORVAPhyPathVisitor* visitor) {
    if (crossbar == nullptr || visitor == nullptr || visitor->visit == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    return forEachORVAPhyNetworkInterface(&crossbar->phy, visitor);
}

int getORVADataXBarLossCounters(ORVADataXBarContext* crossbar, ORVADataXBarLossCounters* out) {
    if (crossbar == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarSource);
        return -1;
    }
    const ORVAPhy& phy = crossbar->phy;
    const ORVADataXBarFlowControl& flow = crossbar->flowControl;
    // The counters are read one by one while traffic goes on, so the figures need not belong to
    // the same instant.
    out->sendTimeouts = phy.sendTimeouts.count.load();
    // The last three figures each add two layers' counts: a message without a route is counted in
    // the flow control, one without a path in the phy, and 3 and 2 are reported as 5.
    out->unroutable = flow.unroutable.count.load() + phy.noPath.count.load();
    out->queueDrops = flow.drops.count.load() + phy.drops.count.load();
    out->refused = flow.refused.count.load() + crossbar->agents.refused.count.load();
    return 0;
}
