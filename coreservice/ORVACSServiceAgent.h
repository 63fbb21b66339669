// Service agents (log source "ORVACSServiceAgent"): one per session with a crossbar service of
// the core service. The receive thread takes each message of the connection and hands it to
// the agent's top protocol agent; replies leave through `csServiceAgentSend`, straight into the
// crossbar or, for a local agent, through the agent's channel and its send thread.
//
// The service's agent table holds a CSServiceAgentSlot per session (a plain record, as the
// table copies and zeroes its records as bytes); the agent itself, which owns threads, a
// channel and a protocol tree, lives on the heap behind it.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "ORVADataXBar.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVAPhyChannel.h"
#include "ORVAProtocolAgent.h"
#include "ORVAService.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct ORVACoreService;

// The largest message a local agent queues: its channel record carries the element code in
// front, and a 10004-byte protocol buffer must hold the record.
constexpr int32_t CS_AGENT_LOCAL_MESSAGE_MAX = 10000;

struct CSServiceAgentInit {
    ORVAService* service;
    int32_t connection;
    uint8_t local;
    int32_t phyBytes;         // 0 or less: 10240
    int32_t phyGrowth;        // 0 or less: half the capacity
    int32_t phyRecords;       // 0 or less: 32
    int32_t phyRecordGrowth;  // 0 or less: half the record capacity
};

struct CSServiceAgent {
    int32_t index = -1;
    int32_t serviceType = -1;
    int32_t connection = -1;
    ORVAPhyChannel* phy = nullptr;
    int32_t coreServiceId = -1;
    ProtocolAgentNode topAgent{};
    uint8_t local = 0;
    std::thread receiveThread;
    std::thread sendThread;
    std::atomic<int32_t> running{0};
    ORVAService* service = nullptr;
    ORVADataXBarContext* crossbar = nullptr;  // set by csServiceAgentBindConnection
    ORVACoreService* coreService = nullptr;
    void* kindData = nullptr;  // the agent kind's own part (core patient data, application ...)
    bool ready = false;
    // Set once the agent's removal was asked for (its session closed): a second close of the
    // same session queues nothing more.
    std::atomic<bool> ending{false};
};

struct CSServiceAgentSlot {
    CSServiceAgent* agent;
};

int csServiceAgentInit(CSServiceAgent* agent, const CSServiceAgentInit* init, ORVACoreService* coreService);
int csServiceAgentStart(CSServiceAgent* agent, void* ignored);
// Wakes the channel, joins both threads, then lets go of and closes the connection.
int csServiceAgentStop(CSServiceAgent* agent);
int csServiceAgentRelease(CSServiceAgent* agent);
int32_t csServiceAgentGetAddress(const CSServiceAgent* agent);
// True while the agent's connection exists, is not closed and still has the agent as its owner.
bool csServiceAgentConnectionAlive(const CSServiceAgent* agent);
int csServiceAgentBindConnection(CSServiceAgent* agent, ORVADataXBarContext* crossbar, int32_t connection);
// direction 1 and element code 0 to 5 only.
int csServiceAgentSend(CSServiceAgent* agent, int32_t direction, int32_t elementCode, ORVADataXBarMessage* message);
int csServiceAgentReadOutgoing(CSServiceAgent* agent, int32_t direction, int32_t* elementCode,
                               ORVADataXBarMessage* message);

// `capacity` is the bytes behind message->data; -1 when 4 more do not fit.
int prependMessageWord(ORVADataXBarMessage* message, int32_t capacity, uint32_t value);
int stripMessageWord(uint32_t* out, ORVADataXBarMessage* message);

// The agent at an address (index in the low 16 bits taken as a signed 16-bit value, service
// type in bits 24-31; bits 16-23 ignored) of `service`, or null; the index is checked against
// the service's table before use.
CSServiceAgent* findServiceAgentInService(ORVAService* service, int32_t address);
// The same through the core service's general service (its service table of the address type).
CSServiceAgent* findServiceAgentByAddress(ORVACoreService* cs, int32_t address);

// Process-wide look-ups.
// The encoder of a category-3 event (low 16 bits of `code`), or null.
AppProtoEventEncoder findAppEventEncoder(int32_t code);
int getZEPPatientType();
int setZEPPatientType(void* ignored, int type);
