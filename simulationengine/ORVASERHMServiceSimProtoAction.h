// The actions of an RHM agent's simulation-protocol tree (log sources
// "ORVASERHMServiceSimProtoAction" for the RHM actions, "ORVASDCSimProtoAction" for the data
// controller's). Each agent has its own tree with the agent as context; the RHM actions hand
// class 2 requests to the SDC actions, which read the message into lists, call the agent's SDC
// and encode the reply into the same message record, and the RHM action sends it back.
//   SIM_SUBSCRIBE -> SIM_SUBSCRIBE_REPLY     SIM_PUBLISH -> SIM_PUBLISH_REPLY
//   SIM_VERSION   -> SIM_VERSION_REPLY ("4.1.63")
//   SIM_VALUES, SIM_UNSUBSCRIBE, SIM_UNPUBLISH, replies and class 1 from a peer: no reply
//   class 3 (events) and class 4 (setup commands, CMD_FLUSH among them) from a peer: consumed and
//   dropped, never acted on; the first of them per connection is logged
// A request that fails as a whole (another controller id, an empty list, nothing granted) gets
// no reply. The peer never gets an error reply.
//
// Every action marks the agent's message as handled; the SDC actions mark it malformed when a
// list entry's name has no terminator within its 32 bytes (the receive thread then closes the
// connection).
//
// Concurrency: all actions run on the agent's receive thread; replies go through the agent's
// channel, whose send queue has its own lock.
#pragma once

#include "ORVAProtocolAgent.h"

#include <cstdint>

struct ORVASERHMAgent;
struct ORVASimulatorDataController;

// Builds the simulation-protocol tree with the agent as context and installs the overrides.
int initRHMProtocolAgents(ProtocolAgentNode* tree, ORVASERHMAgent* agent);
// The agent's send result; 0 for an empty message; -1.
int sendRHMReply(ORVADataXBarMessage* message, ORVASERHMAgent* agent, int32_t elementCode);

int rhmDefaultAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmDropAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmSubscribeAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmPublishAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmValuesAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmUnsubscribeAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmUnpublishAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);
int rhmVersionAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message);

// The element code of the reply left in the message, or -1 (no reply).
int sdcSubscribeAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message);
int sdcPublishAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message);
// Values accepted, or -1. No reply.
int sdcValuesAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message);
// 0 / -1. No reply.
int sdcUnsubscribeAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message);
int sdcUnpublishAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message);
