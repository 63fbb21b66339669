// A node of the crossbar's lower half as the tests build it: a phy, the network, the
// transmit/receive agents and the connection agent, tied together by the crossbar operations
// the way the crossbar object does it, with a plain channel standing in for flow control (its
// queue 0 collects what the agents deliver to this node).
#pragma once

#include "ORVADataXBarConnectionAgent.h"
#include "ORVADataXBarNetwork.h"
#include "ORVADataXBarTxRxAgent.h"
#include "ORVAPhy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct XBarTestNode {
    int32_t address = 0;
    ORVAPhy phy{};
    ORVADataXBarNetwork network{};
    ORVADataXBarTxRxAgentTable agents{};
    ORVADataXBarConnectionAgent connection{};
    ORVAPhyChannel delivered{};  // flow control's stand-in
    ORVADataXBarCrossbarRef ref{};
    uint16_t tcpPort = 0;

    // Records the crossbar would keep for local services and groups, by address.
    std::mutex recordsLock;
    std::map<int32_t, std::vector<int32_t>> addressRecords;
    std::vector<std::pair<int32_t, int32_t>> closeRequests;

    // Builds the parts (nothing started). With a signalling group, the signalling daemon is
    // opened on it (interface 127.0.0.1); with tcp, the inter-node daemon on 127.0.0.1.
    bool init(int32_t nodeAddress, uint32_t group, uint16_t groupPort, bool tcp);
    bool start();
    void release();

    // What connectORVADataXBar does to make a transport path: the agent for the neighbour, a
    // TCP path to its announced slot-0 daemon, entered with the connection agent.
    int connectTo(int32_t neighbor);
    bool hasAgent(int32_t neighbor);
    // Sends a data message through the agent of the route's next hop; the agent's write result.
    int sendRouted(int32_t destination, const std::vector<int32_t>& body);
    // Next message flow control received, with a bounded wait; its routed header and body.
    bool receiveDelivered(ORVADataXBarRoutedHeader* header, std::vector<int32_t>* body, int32_t waitUs);
};

extern const ORVADataXBarCrossbarOps xbarTestNodeOps;

// A free TCP port on 127.0.0.1 (bound once and let go; good enough for a test).
uint16_t freeTestTcpPort();
// A free UDP port for a signalling group in the tests.
uint16_t freeTestUdpPort();
// Polls cond every 20 ms until it holds or waitUs has passed.
bool waitForCondition(const std::function<bool()>& cond, int32_t waitUs);
