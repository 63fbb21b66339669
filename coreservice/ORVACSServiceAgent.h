// Service agents (log source "ORVACSServiceAgent"): one per session with a crossbar service of
// the core service. The receive thread takes each message of the connection and hands it to
// the agent's top protocol agent; replies leave through `csServiceAgentSend`, straight into the
// crossbar or, for a local agent, through the agent's channel and its send thread.
//
// The service's agent table holds a CSServiceAgentSlot per session (a plain record, as the
// table copies and zeroes its records as bytes); the agent itself, which owns threads, a
// channel and a protocol tree, lives on the heap behind it.
//
// Life of an agent (all under the service table's lock where it says so): its slot is reserved
// and holds the agent while it is built and started, unpublished; only a started agent is
// published, and only a published agent is found by address or held for a delivery. Its end is
// decided once: the thread that takes it out of its slot (under the lock) alone stops, releases
// and frees it, after the deliveries that hold it have finished. Its slot (and key) stays
// reserved until then, so that no new session reuses the index of an agent still ending.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "ORVADataXBar.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVAPhyChannel.h"
#include "ORVAProtocolAgent.h"
#include "ORVAService.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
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
    // same session queues nothing more, and only an agent with it set is removed by the queued
    // event (a stale event never removes the next agent of the slot).
    std::atomic<bool> ending{false};
    // The peer and the patient of the agent's key in its service's table (the key itself is
    // changed once the agent's end is decided, so that a new session may take its connection).
    int32_t keyPeer = -1;
    int32_t keyPatient = 0x7FFFFFFF;
    // Who asked for the session, as its connection named it when the request came (a UI client's
    // address and port): its end names the client, whose connection may be gone by then.
    std::string peer;
    // Under the service table's lock: the agent is started and may be found by address.
    bool published = false;
    // Under the service table's lock: its session was closed before it was published; the
    // connect queues the removal once it publishes the agent.
    bool closedEarly = false;
    // Deliveries under way (holds taken by address); the agent is freed only once none is left.
    std::atomic<int32_t> holds{0};
    // The ids of the agent's own threads (set by the start, before the agent is published).
    std::thread::id receiveId;
    std::thread::id sendId;
    // One stop at a time: a second stop finds the threads joined.
    std::mutex stopLock;
    // A received message longer than PROTOCOL_MESSAGE_BUFFER_SIZE, which no handler's buffer
    // holds: the receive thread hands it here (its headers as received, in `elementCode`'s order)
    // rather than to the tree, so that the agent's kind answers the request with its refusal and
    // says it. Null: the receive thread says it in a WARNING naming the sender and drops it.
    // Set before the agent is started.
    void (*refuseOversized)(CSServiceAgent* agent, const uint8_t* data, int32_t length, int32_t elementCode) = nullptr;
};

// What a message's headers name, read without changing it: protocol, category (the sub-protocol
// of the carried protocol's level) and code, and where its body starts; -1 in the fields it does
// not name. Reads a plain message {P, S, 0x7FFF, length} {0, 127, code} and one wrapped by the
// inter-service protocol. `elementCode` says the headers' byte order.
struct ReceivedMessageHeads {
    int32_t protocol = -1;
    int32_t category = -1;
    int32_t code = -1;
    int32_t bodyOffset = -1;
};
ReceivedMessageHeads csServiceAgentReadHeads(const uint8_t* data, int32_t length, int32_t elementCode);

struct CSServiceAgentSlot {
    CSServiceAgent* agent;
};

int csServiceAgentInit(CSServiceAgent* agent, const CSServiceAgentInit* init, ORVACoreService* coreService);
int csServiceAgentStart(CSServiceAgent* agent, void* ignored);
// Wakes the channel, joins both threads, then lets go of and closes the connection. Whatever
// state it finds (never started, starting, running, stopped), the threads that exist are joined
// before it returns; a thread of the agent itself is never joined (an ERROR names it).
// `failed`, when given, is appended what did not succeed, one part per failed step (empty when
// the stop returns 0), for the caller's log line.
int csServiceAgentStop(CSServiceAgent* agent, std::string* failed = nullptr);
// True on the agent's own receive or send thread.
bool csServiceAgentOnOwnThread(const CSServiceAgent* agent);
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
// Of the plugins' services (types 2 and 3) only published agents are found; another service's
// slot is handed out as it is. The pointer is safe to compare, not to use after the lookup:
// a delivery takes a hold instead.
CSServiceAgent* findServiceAgentByAddress(ORVACoreService* cs, int32_t address);

// A delivery's hold on a published agent: taken under the service table's lock, it keeps the
// agent (its channel, connection and protocol tree) from being stopped and freed until it is
// let go. Held for the length of one delivery, never across a wait for another agent's end.
class CSServiceAgentHold {
public:
    CSServiceAgentHold() = default;
    explicit CSServiceAgentHold(CSServiceAgent* agent);  // the agent's hold count already raised
    CSServiceAgentHold(CSServiceAgentHold&& other) noexcept : agent_(other.agent_) { other.agent_ = nullptr; }
    CSServiceAgentHold& operator=(CSServiceAgentHold&& other) noexcept;
    CSServiceAgentHold(const CSServiceAgentHold&) = delete;
    CSServiceAgentHold& operator=(const CSServiceAgentHold&) = delete;
    ~CSServiceAgentHold() { reset(); }
    CSServiceAgent* get() const { return agent_; }
    explicit operator bool() const { return agent_ != nullptr; }
    void reset();

private:
    CSServiceAgent* agent_ = nullptr;
};
// Plugins' services (types 2 and 3) only: an empty hold for any other.
CSServiceAgentHold holdServiceAgentInService(ORVAService* service, int32_t address);
CSServiceAgentHold holdServiceAgentByAddress(ORVACoreService* cs, int32_t address);
// Waits until no delivery holds `agent`, which must be out of its table already (no new hold can
// be taken). Holds of the calling thread itself are not waited for (an ERROR says so).
void csServiceAgentWaitForHolds(CSServiceAgent* agent);

// Process-wide look-ups.
// The encoder of a category-3 event (low 16 bits of `code`), or null.
AppProtoEventEncoder findAppEventEncoder(int32_t code);
int getZEPPatientType();
int setZEPPatientType(void* ignored, int type);
