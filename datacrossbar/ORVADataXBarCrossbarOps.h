// What the network-level parts of a crossbar (the transmit/receive agents and the connection
// agent) call in the crossbar that holds them. The crossbar object fills one table of these
// operations and hands it, with its own context, to the parts' init calls; the parts never see
// the crossbar's record itself. Any operation may be null: the call that needs it then fails
// (-1) or, for the agents' threads, ends the thread at once.
#pragma once

#include "ORVADataXBarMessage.h"

#include <cstdint>

struct ORVADataXBarContext;  // the crossbar object
struct ORVADataXBarNetwork;
struct ORVADataXBarTxRxAgentTable;
struct ORVAPhy;

struct ORVADataXBarCrossbarOps {
    ORVAPhy* (*getPhy)(ORVADataXBarContext* crossbar);
    ORVADataXBarNetwork* (*getNetwork)(ORVADataXBarContext* crossbar);
    ORVADataXBarTxRxAgentTable* (*getTxRxAgentTable)(ORVADataXBarContext* crossbar);
    // Flow control's write operation; queue 0 takes a received message addressed to this node
    // (it starts with the routed header).
    int (*writeFlowControl)(ORVADataXBarContext* crossbar, int32_t queue, ORVADataXBarMessage* message);
    // The crossbar's agent management: open (0 existing, 1 made and started, -1 unknown
    // destination or failure), close (removes the pair's agent only when the destination is no
    // longer a neighbour or has no route), and binding a path's uplink to the pair's agent for
    // good (-1 unless the destination is a neighbour over that path with an agent).
    int (*openTxRxAgent)(ORVADataXBarContext* crossbar, int32_t local, int32_t destination);
    int (*closeTxRxAgent)(ORVADataXBarContext* crossbar, int32_t local, int32_t destination);
    int (*bindPathToAgent)(ORVADataXBarContext* crossbar, int32_t destination, int32_t pathId);
    // Copies the first five words of the crossbar's record of a local service (class 3), a
    // multicast group (class 5) or a local group (class 6): {slot or index, address, agent
    // word, connection id, in-use/open flag}. 0, or -1 when there is no such record.
    int (*getAddressRecord)(ORVADataXBarContext* crossbar, int32_t addressClass, int32_t address,
                            int32_t record[5]);
    // A local service address goes away with its agent: closes the flow-control connection
    // kept in its slot record (when not -1) and gives the service slot back.
    int (*releaseService)(ORVADataXBarContext* crossbar, int32_t address);
};

// The crossbar as the parts hold it.
struct ORVADataXBarCrossbarRef {
    ORVADataXBarContext* context;
    const ORVADataXBarCrossbarOps* ops;
};
