// ORVANudeClientService: instructor applications that connect by plain TCP to the node's
// UI-client port, without the node handshake. Each accepted connection becomes a local service
// of the node with its own service address (node | slot), a neighbour entry of class 3 with a
// 24 s life, its own transmit/receive agent (the path's uplink is bound to it for good) and a
// flow-control connection marked nude. Traffic on the path is framed like on every TCP path.
#pragma once

#include "ORVADataXBar.h"

#include <cstdint>

constexpr uint16_t ORVA_UI_CLIENT_PORT = 55557;

// Opens "Nude Client TCP Daemon Process" on phy slot 4 with the nude-client accept loop; 4, or
// -1. The daemon starts with the phy.
int openORVADataXBarNudeClientDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4, uint16_t port);
int advertiseORVADataXBarNudeClientDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4);
// The daemon's thread procedure (argument: the daemon record): the TCP accept loop with
// acceptORVANudeClient as its accept callback and makeRoomForORVANudeClient as its room callback.
uint32_t runORVANudeClientDaemon(void* daemon);
// The daemon's room callback (every path in use when ipv4:port connected): closes the oldest UI
// client connection of any address still waiting for its session request (see
// evictORVADataXBarNudeWaiting) and says so. 1 when one was closed, 0 when none may be.
int makeRoomForORVANudeClient(ORVAPhyDaemon* daemon, uint32_t ipv4, uint16_t port);
// Registers the accepted path and starts its pumps; on failure the path is released. The
// pumps' start result, or -1.
int acceptORVANudeClient(ORVAPhyDaemon* daemon, int32_t pathId, int32_t reserved);
// The connection id of the new local service, or -1 (every finished step undone).
int32_t registerORVANudeClient(ORVADataXBarContext* crossbar, int32_t pathId);
