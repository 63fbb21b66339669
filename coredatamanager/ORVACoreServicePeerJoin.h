// The core service's look-ups of the general service's tables (log source "ORVACoreServiceJoin"):
// the peer table, the local and remote patient and simulator lists, the readiness of a peer for
// remote patient data, and the last step of a gateway's registration. The core service reaches
// them through CoreServiceNeighbours; every record comes back as a copy taken under the list's or
// the peer table's lock.
#pragma once

#include "ORVACoreService.h"

// Fills the look-ups, peerCoreServiceReady and addComponentSimulator of `neighbours`; 0 / -1.
int cdmFillPeerNeighbours(CoreServiceNeighbours* neighbours);

// Every neighbour the running program gives its core service: the core data manager's layer
// (coreDataManagerNeighbours) with the look-ups above. The start-up installs exactly this set
// (adding only its hardware adaptor's release), so what a test joins with it is what runs.
// `complete` (optional) is set to whether every part was filled.
CoreServiceNeighbours cdmProgramNeighbours(bool* complete = nullptr);

// A peer is ready for remote patient data when its announcements keep its record in the peer
// table and the crossbar knows its node address as a core service's node (neighbour type 4).
constexpr int32_t CDM_READY_PEER_NEIGHBOUR_TYPE = 4;
