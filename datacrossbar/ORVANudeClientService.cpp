#include "ORVANudeClientService.h"

#include "CSLog.h"
#include "ORVAPhy_TCP.h"
#include "ORVARateLimit.h"

#include <string>

namespace {

const char* const kNudeClientServiceSource = "ORVANudeClientService";

}  // namespace


int openORVADataXBarNudeClientDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4, uint16_t port) {
    if (crossbar == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kNudeClientServiceSource);
        return -1;
    }
    const int slot = openORVAPhyTCPDaemon(&crossbar->phy, ORVA_PHY_SLOT_NUDE_CLIENT, "Nude Client TCP Daemon Process",
                                          ipv4, port);
    if (slot < 0) return -1;
    crossbar->phy.daemons[slot].procedure = runORVANudeClientDaemon;
    return slot;
}

int advertiseORVADataXBarNudeClientDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4) {
    if (crossbar == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kNudeClientServiceSource);
        return -1;
    }
    return advertiseORVAPhyTCPDaemon(&crossbar->phy, ORVA_PHY_SLOT_NUDE_CLIENT, ipv4);
}

uint32_t runORVANudeClientDaemon(void* argument) {
    auto* daemon = static_cast<ORVAPhyDaemon*>(argument);
    if (daemon == nullptr) return 0;
    daemon->accept = acceptORVANudeClient;
    daemon->makeRoom = makeRoomForORVANudeClient;
    daemon->dropClosedAtAccept.store(true);
    return runORVAPhyTCPDaemon(daemon);
}

namespace {

std::string dottedAddress(uint32_t ipv4, uint16_t port) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF) + ":" + std::to_string(port);
}

// Refusals of new UI-client connections, per cause and sender address: a few WARNINGs per 10 s
// each, the rest counted and said as "[N more]".
ORVASenderRateLimit& tooManyPending() {
    static ORVASenderRateLimit log(kNudeClientServiceSource);
    return log;
}
ORVASenderRateLimit& tookThePlace() {
    static ORVASenderRateLimit log(kNudeClientServiceSource);
    return log;
}
ORVASenderRateLimit& tookTheSlot() {
    static ORVASenderRateLimit log(kNudeClientServiceSource);
    return log;
}
ORVASenderRateLimit& noRoom() {
    static ORVASenderRateLimit log(kNudeClientServiceSource);
    return log;
}

void logRefusal(ORVASenderRateLimit& limit, uint32_t ipv4, const std::string& line) {
    int64_t heldBack = 0;
    if (!limit.due(orvaSenderOf(dottedAddress(ipv4, 0)), line, &heldBack)) return;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kNudeClientServiceSource, __LINE__, 0);
    entry.stream() << line;
    if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
}

}  // namespace

int acceptORVANudeClient(ORVAPhyDaemon* daemon, int32_t pathId, int32_t) {
    ORVAPhy* phy = daemon != nullptr && daemon->path != nullptr ? static_cast<ORVAPhy*>(daemon->path->owner) : nullptr;
    auto* crossbar = phy != nullptr ? static_cast<ORVADataXBarContext*>(phy->owner) : nullptr;
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kNudeClientServiceSource);
        return -1;
    }
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    ORVAPhyPathHandle handle{pathId, 0};
    phy->paths.lockTable(&phy->paths);
    if (const ORVAPhyPath* p = getORVAPhyPath(phy, pathId)) {
        ipv4 = p->socket.peerIPv4;
        port = p->socket.peerPort;
    }
    const int handled = getORVAPhyPathHandle(phy, pathId, &handle);
    phy->paths.unlockTable(&phy->paths);
    // Connections that have not asked for their session yet are bounded per address, so that
    // idle or half-open ones cannot take every slot. At the bound the new connection takes the
    // place of the address's oldest one that has sent nothing, else of its oldest one that has
    // sent part of a frame only: a host whose waiting connections fill its bound (instructors on
    // one host share its address) does not keep its next client out, and a holder loses its own
    // oldest. Only when every waiting one has sent its whole request (being handled now) is the
    // new one refused and closed at once.
    const int32_t pending = countORVADataXBarNudePending(&crossbar->flowControl, ipv4);
    ORVANudeEvicted evicted{};
    if (pending >= ORVA_NUDE_PENDING_PER_ADDRESS &&
        evictORVADataXBarNudeWaiting(&crossbar->flowControl, &ipv4, &evicted) == 1) {
        logRefusal(tookThePlace(), ipv4,
                   std::string("Nude Client Server closed the oldest ") +
                       (evicted.partial ? "connection with part of a request" : "silent connection") + " from " +
                       dottedAddress(ipv4, evicted.port) + " for a new one from " + dottedAddress(ipv4, port) + ": " +
                       std::to_string(pending) + " connections of that address have not asked for their session yet (at most " +
                       std::to_string(ORVA_NUDE_PENDING_PER_ADDRESS) + ")");
    } else if (pending >= ORVA_NUDE_PENDING_PER_ADDRESS) {
        logRefusal(tooManyPending(), ipv4,
                   "Nude Client Server refused a connection from " + dottedAddress(ipv4, port) + ": " +
                       std::to_string(pending) +
                       " connections of that address have not asked for their session yet and each has sent its "
                       "request, which is being handled (at most " +
                       std::to_string(ORVA_NUDE_PENDING_PER_ADDRESS) + ")");
        releaseORVAPhyPath(phy, pathId);
        return -1;
    }
    const int32_t connection = registerORVANudeClient(crossbar, pathId);
    if (connection < 0) {
        logRefusal(noRoom(), ipv4,
                   "Nude Client Server refused a connection from " + dottedAddress(ipv4, port) +
                       ": no free client address, agent or connection");
        releaseORVAPhyPath(phy, pathId);
        return -1;
    }
    if (handled == 0) {
        markORVADataXBarNudePending(&crossbar->flowControl, connection, pathId, handle.generation, ipv4, port);
    }
    return startORVAPhyPathPumps(phy, pathId);
}

int32_t registerORVANudeClient(ORVADataXBarContext* crossbar, int32_t pathId) {
    if (crossbar == nullptr || pathId < 0) {
        CS_ARGCHECK_TRACE(kNudeClientServiceSource);
        return -1;
    }
    const ORVADataXBarAddress address = allocateORVADataXBarService(crossbar);
    if (address < 0) return -1;
    const int32_t connection = attachORVADataXBarPath(crossbar, address, pathId);
    if (connection < 0) {
        // The attach's own undo may have given the slot back already (with the agent).
        ORVADataXBarServiceRecord r{};
        if (getORVADataXBarServiceRecord(crossbar, address, &r) == 0) releaseORVADataXBarService(crossbar, address);
        return -1;
    }
    const int32_t node = crossbar->nodeAddress;
    const ORVADataXBarServiceRecord record{address & 0xFF, address,
                                           findORVADataXBarTxRxAgentSlot(&crossbar->agents, node, address), connection,
                                           1};
    if (setORVADataXBarServiceRecord(crossbar, address, &record) != 0) {
        removeORVADataXBarNeighbor(&crossbar->network, address);
        const int32_t slot = findORVADataXBarTxRxAgentSlot(&crossbar->agents, node, address);
        if (slot >= 0) removeORVADataXBarTxRxAgent(&crossbar->agents, slot);
        closeORVADataXBarConnection(&crossbar->flowControl, connection);
        ORVADataXBarServiceRecord r{};
        if (getORVADataXBarServiceRecord(crossbar, address, &r) == 0) releaseORVADataXBarService(crossbar, address);
        return -1;
    }
    const uint8_t on = 1;
    setORVADataXBarConnectionSetting(&crossbar->flowControl, connection, ORVA_SETTING_NUDE, &on);
    return connection;
}

int makeRoomForORVANudeClient(ORVAPhyDaemon* daemon, uint32_t ipv4, uint16_t port) {
    ORVAPhy* phy = daemon != nullptr && daemon->path != nullptr ? static_cast<ORVAPhy*>(daemon->path->owner) : nullptr;
    auto* crossbar = phy != nullptr ? static_cast<ORVADataXBarContext*>(phy->owner) : nullptr;
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kNudeClientServiceSource);
        return 0;
    }
    // Every path is in use: the new connection takes the place of the oldest connection of any
    // address that is still waiting for its session request (silent ones first), so that holders
    // spread over many addresses cannot keep every client out. Sessions are never ended for it.
    ORVANudeEvicted evicted{};
    if (evictORVADataXBarNudeWaiting(&crossbar->flowControl, nullptr, &evicted) != 1) return 0;
    logRefusal(tookTheSlot(), ipv4,
               std::string("Nude Client Server closed the oldest ") +
                   (evicted.partial ? "connection with part of a request" : "silent connection") + " from " +
                   dottedAddress(evicted.ipv4, evicted.port) + " for a new one from " + dottedAddress(ipv4, port) +
                   ": all " + std::to_string(ORVA_PHY_PATHS) + " paths of the crossbar are in use");
    return 1;
}
