#include "ORVANudeClientService.h"

#include "CSLog.h"
#include "ORVAPhy_TCP.h"

namespace {

const char* const kSource = "ORVANudeClientService";

}  // namespace

int openORVADataXBarNudeClientDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4, uint16_t port) {
    if (crossbar == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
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
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    return advertiseORVAPhyTCPDaemon(&crossbar->phy, ORVA_PHY_SLOT_NUDE_CLIENT, ipv4);
}

uint32_t runORVANudeClientDaemon(void* argument) {
    auto* daemon = static_cast<ORVAPhyDaemon*>(argument);
    if (daemon == nullptr) return 0;
    daemon->accept = acceptORVANudeClient;
    return runORVAPhyTCPDaemon(daemon);
}

int acceptORVANudeClient(ORVAPhyDaemon* daemon, int32_t pathId, int32_t) {
    ORVAPhy* phy = daemon != nullptr && daemon->path != nullptr ? static_cast<ORVAPhy*>(daemon->path->owner) : nullptr;
    auto* crossbar = phy != nullptr ? static_cast<ORVADataXBarContext*>(phy->owner) : nullptr;
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (registerORVANudeClient(crossbar, pathId) < 0) {
        releaseORVAPhyPath(phy, pathId);
        return -1;
    }
    return startORVAPhyPathPumps(phy, pathId);
}

int32_t registerORVANudeClient(ORVADataXBarContext* crossbar, int32_t pathId) {
    if (crossbar == nullptr || pathId < 0) {
        CS_ARGCHECK_TRACE(kSource);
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
