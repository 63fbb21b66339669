// ORVADataXBarFlowControl: the node's connections. A connection is this node's end of a
// conversation with one remote address, named by the connection id every crossbar send and
// receive takes. Flow control pairs a local connection with the peer's by a request/accept
// handshake (and opens a session with the requested service on the answering side), wraps each
// outgoing message in the routed header and hands it to the transmit/receive agent of the next
// hop, delivers incoming data straight into the channel of the connection's owner, sends a
// keep-alive every 5 s and closes connections that stay silent for 40 s, fail their handshake
// or are disconnected by their peer.
//
// Locks, always in this order: the flow-control lock (recursive; the destination and
// connection tables and every connection field), then the handshake lock (recursive; the
// handshake table and the handshake states), then a connection's owner lock (taken for writing
// when the owner changes, for reading while a message goes into or comes out of the owner's
// channel) or a handshake record's event lock. The housekeeping collects what is due under the
// handshake lock alone and sends or closes only after releasing it. Session closes (which call
// into the services) are made with neither lock held by flow control itself.
#pragma once

#include "ORVADataXBarLoss.h"
#include "ORVADataXBarMessage.h"
#include "ORVADataXBarNetwork.h"
#include "ORVAPhyChannel.h"
#include "ORVASync.h"
#include "ORVATime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct ORVADataXBarContext;

// Sized for the core service's 128 instructor sessions (each UI client is a destination with
// its own connection and handshake record for the connection's life) and its other peers.
constexpr int32_t ORVA_FLOW_DESTINATIONS = 192;
constexpr int32_t ORVA_FLOW_CONNECTIONS_PER_DESTINATION = 32;
constexpr int32_t ORVA_FLOW_HANDSHAKES = 256;
constexpr int32_t ORVA_FLOW_HANDSHAKE_US = 5000000;   // a handshake must finish in 5 s
constexpr int32_t ORVA_FLOW_KEEPALIVE_US = 5000000;   // keep-alive and life pass period
constexpr int32_t ORVA_FLOW_HOUSEKEEPING_US = 120000;
constexpr int32_t ORVA_CONNECTION_LIFE = 8;           // keep-alive periods
// A UI client (nude connection) must ask for its session within this time after its connection
// was accepted, or the connection is closed; at most this many connections of one IPv4 address
// may wait for their session request at once. At that bound a new connection of the address takes
// the place of the oldest of them that has sent nothing yet (that one is closed); only when every
// one has sent bytes (its request may be on its way) is the new one closed as soon as it is
// accepted.
constexpr int32_t ORVA_NUDE_SESSION_REQUEST_US = 3000000;
// A UI client that sent bytes within ORVA_NUDE_SESSION_REQUEST_US has asked: its request may still be
// on its way through a loaded program, which is given this long before the connection is closed.
constexpr int32_t ORVA_NUDE_HEARD_REQUEST_US = 30000000;
constexpr int32_t ORVA_NUDE_PENDING_PER_ADDRESS = 64;
constexpr int32_t ORVA_FLOW_BUFFER_BYTES = 10240;
constexpr int32_t ORVA_FLOW_READ_CAPACITY = 10238;
constexpr int32_t ORVA_FLOW_HEADER_BYTES = 16;
constexpr int32_t ORVA_RECEIVE_BUFFER_BYTES = 10218;

// Connection flags.
constexpr int32_t ORVA_CONNECTION_FRAMED = 1;
constexpr int32_t ORVA_CONNECTION_PERSISTENT = 2;
constexpr int32_t ORVA_CONNECTION_EXPLICIT_ROUTE = 4;
constexpr int32_t ORVA_CONNECTION_SERVICE_TYPE = 8;
constexpr int32_t ORVA_CONNECTION_NUDE = 16;

// Setting codes (the same values as the flags they switch).
constexpr int32_t ORVA_SETTING_FRAMED = 1;
constexpr int32_t ORVA_SETTING_PERSISTENT = 2;
constexpr int32_t ORVA_SETTING_ROUTE = 4;
constexpr int32_t ORVA_SETTING_SERVICE_TYPE = 8;
constexpr int32_t ORVA_SETTING_NUDE = 16;

// Handshake states.
constexpr int32_t ORVA_FLOW_CREATED = 0;
constexpr int32_t ORVA_FLOW_CONNECTING = 1;
constexpr int32_t ORVA_FLOW_REQUEST_SENT = 3;
constexpr int32_t ORVA_FLOW_REQUEST_HANDLED = 4;
constexpr int32_t ORVA_FLOW_ACCEPTED = 5;
constexpr int32_t ORVA_FLOW_ACCEPT_RECEIVED = 6;
constexpr int32_t ORVA_FLOW_UP = 7;
constexpr int32_t ORVA_FLOW_FAILED = 8;

// Message classes of the flow header and the routed header.
constexpr int32_t ORVA_CLASS_CONTROL = 0;
constexpr int32_t ORVA_CLASS_DATA = 1;

// Control message types and payload sizes.
constexpr int32_t ORVA_CONTROL_REQUEST = 0;
constexpr int32_t ORVA_CONTROL_ACCEPT = 1;
constexpr int32_t ORVA_CONTROL_DISCONNECT = 2;
constexpr int32_t ORVA_CONTROL_KEEPALIVE = 3;
constexpr int32_t ORVA_CONTROL_REQUEST_BYTES = 20;
constexpr int32_t ORVA_CONTROL_ACCEPT_BYTES = 28;
constexpr int32_t ORVA_CONTROL_DISCONNECT_BYTES = 20;
constexpr int32_t ORVA_CONTROL_KEEPALIVE_BYTES = 20;

struct ORVADataXBarDestination {
    int32_t id;
    int32_t source;       // this node's own address
    int32_t destination;
    std::vector<int32_t> connections;  // ascending, at most 32
};

struct ORVADataXBarConnection;
typedef int (*ORVAConnectionOperation)(ORVADataXBarConnection* connection, int32_t queue, ORVADataXBarMessage* message);

struct ORVADataXBarConnection {
    int32_t flags = ORVA_CONNECTION_FRAMED;
    ORVADataXBarRoute route{};  // explicit route (flag 4)
    int32_t requestedServiceType = 2;
    int32_t id = -1;
    int32_t destinationId = -1;
    int32_t peerConnection = -1;
    int32_t localValue = -1;
    int32_t peerValue = -1;
    ORVAConnectionOperation deliver = nullptr;
    ORVAConnectionOperation fetch = nullptr;
    int32_t ownerId = -1;                    // session handle of the owning agent, -1 none
    ORVAPhyChannel* ownerChannel = nullptr;  // owner lock held to read or change it
    // Held for writing only while the owner pair changes and for reading only while the
    // channel pointer is read or a message is written into it: never across a blocking read.
    ORVARWLock ownerLock;
    // Fetches between taking the owner channel and leaving its read. An owner change waits
    // (without any flow-control lock) until none is left in the old channel, interrupting its
    // reads, so the old owner may free its channel once the change has returned.
    std::atomic<int32_t> fetching{0};
    int32_t up = 0;
    int32_t life = ORVA_CONNECTION_LIFE;
    int32_t unroutable = 0;
    // The destination record's destination address, kept so that a connection whose record
    // went with its last sibling can still address its disconnect.
    int32_t remote = -1;
    // 1 once closed while an owner still holds it: no keep-alives, no ageing, no second close.
    int32_t closed = 0;
    // The node's phy, and the path the connection's last data message came in on (-1 none yet):
    // a fetch waiting for the next one reads that path itself meanwhile (ORVAPhyPathHelp).
    ORVAPhy* phy = nullptr;
    std::atomic<int32_t> inPath{-1};
    // A UI client's connection until a session owns it: the path it came in on (-1 none), the
    // path's generation, the peer's IPv4 address and the time it was accepted.
    int32_t nudePathId = -1;
    uint32_t nudeGeneration = 0;
    uint32_t nudePeerIPv4 = 0;
    uint16_t nudePeerPort = 0;
    ORVATimeValue nudeAccepted{};
    // A UI client's path, kept for the connection's life (nudePathId is cleared once a session
    // owns it): what comes for the client once that path has ended in order is no loss.
    int32_t clientPathId = -1;
    uint32_t clientGeneration = 0;
    // Its session request has come: the session is being opened, and the time-out, which is the
    // client's to ask in time, no longer runs (opening a session may itself take a while).
    bool nudeRequested = false;
    // The order in which UI clients' connections were taken (flow-wide, ascending): the oldest
    // silent one of an address gives way first.
    uint64_t nudeOrder = 0;
};

// Who was at the other end of a connection id, kept when its record goes (until the id is issued
// again), so that a refusal or close said after the connection went still names the peer.
struct ORVADataXBarConnectionPeerMemo {
    int32_t remote = -1;
    uint32_t ipv4 = 0;  // a UI client's address and port (0: not one)
    uint16_t port = 0;
    // The id's session request was answered, or its refusal said: a repeat of the request that
    // comes after the connection closed (a client that sent it twice and left) is not said again.
    bool sessionSaid = false;
    // Its session request was held while the node registered its services, and that was said.
    bool heldSaid = false;
};

struct ORVADataXBarConnectionHandshake {
    int32_t connection = -1;
    ORVAEvent event;                 // 6 accepted, 8 failed; the connect waits on it
    std::atomic<int32_t> state{0};   // written under the handshake lock
    ORVATimeValue time{};            // of the last state change
};

struct ORVADataXBarFlowControlSettings {
    int32_t ownAddress;
    int32_t destinationCapacity;  // 0 or less: 32
    int32_t destinationGrowth;    // not used: the table does not grow
    int32_t destinationMaximum;   // 0 or less: 32
    int32_t connectionMaximum;    // 0 or less: 32 times the destination capacity
    ORVADataXBarContext* crossbar;
};

struct ORVADataXBarFlowControl;
typedef int (*ORVAFlowControlOperation)(ORVADataXBarFlowControl* flow, int32_t queue, ORVADataXBarMessage* message);

struct ORVADataXBarFlowControl {
    int32_t ownAddress = 0;
    // Slots indexed by id; ids are handed out 0, 1, 2, ... up to the maximum, then the next free
    // one after the last issued, round the table (the *Issued fields are where the next search
    // starts), so that an id given back is reused as late as can be.
    std::vector<std::shared_ptr<ORVADataXBarDestination>> destinations;
    int32_t destinationsIssued = 0;
    ORVARecursiveMutex lock = nullptr;
    std::vector<std::shared_ptr<ORVADataXBarConnection>> connections;
    int32_t connectionsIssued = 0;
    std::vector<ORVADataXBarConnectionPeerMemo> peerMemos;  // by connection id, under `lock`
    uint64_t nudeTaken = 0;  // UI-client connections marked so far (their nudeOrder), under `lock`
    ORVATimeValue lastKeepAlive{};  // housekeeping thread only
    // Queue 0: received messages not delivered directly; queue 1: messages to send.
    ORVAPhyChannel channel{};
    std::vector<std::shared_ptr<ORVADataXBarConnectionHandshake>> handshakes;  // 128 slots
    ORVARecursiveMutex handshakeLock = nullptr;
    ORVAFlowControlOperation write = nullptr;
    ORVAFlowControlOperation read = nullptr;
    ORVAThreadProc procedure = nullptr;  // null: the three default procedures
    ORVAThreadHandle receiveThread = nullptr, transmitThread = nullptr, housekeepingThread = nullptr;
    std::atomic<uint8_t> running{0};
    // The housekeeper's sleep: cut short by the stop, and by a new connection (its handshake
    // record is work for the housekeeper, see nextORVADataXBarFlowControlHousekeepingUs).
    ORVAStopSleep stopSleep;
    // The housekeeper says what the per-sender limits held back: a window's first held line wakes
    // it (addORVASenderRateLimitWake) while it runs; 0 while not registered.
    int rateLimitWake = 0;
    ORVADataXBarContext* crossbar = nullptr;
    // Lost messages: no route or agent; not delivered (no owner channel, a channel refused
    // the write); refused by the addressing checks of a received message.
    ORVALossCounter unroutable;
    // Messages for a connection closed already (its session ended, its client gone) that find no
    // route: what a session's end leaves on its way is no loss to warn about. Counted only.
    ORVALossCounter afterEnd;
    ORVALossCounter drops;
    ORVALossCounter refused;
};

// The peer of a connection as it was last known (its record, or the memo of a record gone): false
// when the id was never issued. Takes the flow-control lock.
bool getORVADataXBarConnectionPeerMemo(ORVADataXBarFlowControl* flow, int32_t connection,
                                       ORVADataXBarConnectionPeerMemo* out);

// ---- life ---------------------------------------------------------------------------------
int initORVADataXBarFlowControl(ORVADataXBarFlowControl* flow, const ORVADataXBarFlowControlSettings* settings);
int startORVADataXBarFlowControl(ORVADataXBarFlowControl* flow);
// Clears the running flag, wakes the channel and joins the three threads (0 at once when they
// do not run).
int stopORVADataXBarFlowControl(ORVADataXBarFlowControl* flow);
// Stops the threads, then frees the tables, both mutexes and the channel.
int releaseORVADataXBarFlowControl(ORVADataXBarFlowControl* flow);

// ---- connections --------------------------------------------------------------------------
int32_t createORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t destination, int32_t localValue,
                                     int32_t peerValue);
int closeORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t connection);
// Closes the connection only while it still exists and still leads to destination (the address
// it was created for). Connection ids are reused once a connection goes, so a record that kept
// an id from before must not close whoever holds that id now. 0 when there was nothing of
// destination's left to close.
int closeORVADataXBarConnectionOf(ORVADataXBarFlowControl* flow, int32_t connection, int32_t destination);
int disconnectORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t connection);
// The owner `ownerId` lets go of its connection and closes it (the disconnect sent, the record
// removed) in one step: nothing can make the connection a session's again in between. 0 done;
// -1 no such connection; -2 the connection has another owner (or none), and is left as it is.
int disconnectORVADataXBarOwnedConnection(ORVADataXBarFlowControl* flow, int32_t connection, int32_t ownerId);
int removeORVADataXBarDestination(ORVADataXBarFlowControl* flow, int32_t source, int32_t destination);
// owner: {owner id, owner channel} or null for {-1, null}.
struct ORVADataXBarConnectionOwner {
    int32_t ownerId;
    ORVAPhyChannel* channel;
};
int setORVADataXBarFlowControlOwner(ORVADataXBarFlowControl* flow, int32_t connection,
                                    const ORVADataXBarConnectionOwner* owner);
int setORVADataXBarConnectionOwnerId(ORVADataXBarFlowControl* flow, int32_t connection, int32_t ownerId);
// The owner id of a connection that exists and is not closed; -1 otherwise (no owner, closed,
// or gone). An owner's reader asks this to learn that its connection ended under it.
int32_t getORVADataXBarConnectionOwnerId(ORVADataXBarFlowControl* flow, int32_t connection);
int32_t getORVADataXBarConnectionPeer(ORVADataXBarFlowControl* flow, int32_t connection);
// 1 when the connection's messages travel with a wire frame header (flag 1), 0 when not, -1
// when there is no such connection.
int getORVADataXBarConnectionFramed(ORVADataXBarFlowControl* flow, int32_t connection);
// The peer value stored in the connection (what a session open passes on); -1 when none.
int32_t getORVADataXBarConnectionPeerValue(ORVADataXBarFlowControl* flow, int32_t connection);
int describeORVADataXBarConnection(ORVADataXBarFlowControl* flow, void* routedHeader, int32_t connection);
int setORVADataXBarConnectionSetting(ORVADataXBarFlowControl* flow, int32_t connection, int32_t code,
                                     const void* value);
int getORVADataXBarConnectionSetting(ORVADataXBarFlowControl* flow, int32_t connection, int32_t code, void* out,
                                     int32_t outSize);
// 0 once the connection is up (accept received or already up), 138 when it failed or 5 s
// passed, -1 when there is no handshake record.
int waitORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t connection);
int setORVADataXBarHandshakeState(ORVADataXBarFlowControl* flow, int32_t connection, int32_t state);
// The handshake state, -1 when the connection has no handshake record.
int32_t getORVADataXBarHandshakeState(ORVADataXBarFlowControl* flow, int32_t connection);

// A UI client's new connection, accepted on path {pathId, generation} from ipv4:port (host
// order): until its session request comes, it counts against its address's pending connections,
// and the housekeeping closes its path once ORVA_NUDE_SESSION_REQUEST_US passed without one.
int markORVADataXBarNudePending(ORVADataXBarFlowControl* flow, int32_t connection, int32_t pathId,
                                uint32_t generation, uint32_t ipv4, uint16_t port);
// The UI-client connections of `ipv4` that have not asked for their session yet (closed ones not
// counted).
int32_t countORVADataXBarNudePending(ORVADataXBarFlowControl* flow, uint32_t ipv4);
// The connection evictORVADataXBarNudeWaiting closed: its client's address and port (host order)
// and whether its client had sent part of a frame (true) or nothing (false).
struct ORVANudeEvicted {
    uint32_t ipv4;
    uint16_t port;
    bool partial;
};
// Makes room for a new UI-client connection: closes (and ends the path of) the oldest of the
// connections of `ipv4` (of any address when null) waiting for their session request that has
// sent nothing (no byte read by its path nor waiting in its socket), else the oldest that has sent
// part of a frame only. One whose whole request came is never closed, nor is one a session owns.
// 1 when one was closed (described in *evicted when given), 0 when none may be.
int evictORVADataXBarNudeWaiting(ORVADataXBarFlowControl* flow, const uint32_t* ipv4, ORVANudeEvicted* evicted);
// evictORVADataXBarNudeWaiting for one address; the closed one's port in *port when given.
int evictORVADataXBarNudeSilent(ORVADataXBarFlowControl* flow, uint32_t ipv4, uint16_t* port = nullptr);

// ---- messages -----------------------------------------------------------------------------
int writeORVADataXBarFlowControl(ORVADataXBarFlowControl* flow, int32_t queue, ORVADataXBarMessage* message);
int readORVADataXBarFlowControl(ORVADataXBarFlowControl* flow, int32_t queue, ORVADataXBarMessage* message);
int sendORVADataXBarConnectionMessage(ORVADataXBarFlowControl* flow, int32_t connection, int32_t queue,
                                      ORVADataXBarMessage* message);
int receiveORVADataXBarConnectionMessage(ORVADataXBarFlowControl* flow, int32_t connection, int32_t queue,
                                         ORVADataXBarMessage* message);
// In place; the buffer needs 26 bytes of room behind the message. The new length, or -1.
int wrapORVADataXBarMessage(ORVADataXBarFlowControl* flow, ORVADataXBarMessage* message);
int unwrapORVADataXBarMessage(ORVADataXBarMessage* message);
// Routes a wrapped message to the agent of the next hop: 0 handed over, -1 dropped.
int routeORVADataXBarMessage(ORVADataXBarFlowControl* flow, ORVADataXBarMessage* message);
int sendORVADataXBarControlMessage(ORVADataXBarFlowControl* flow, int32_t connection, const int32_t* payload,
                                   int32_t payloadBytes);
int sendORVADataXBarRequest(ORVADataXBarFlowControl* flow, int32_t connection);
int sendORVADataXBarAccept(ORVADataXBarFlowControl* flow, int32_t connection, int32_t requesterConnection);
int sendORVADataXBarDisconnect(ORVADataXBarFlowControl* flow, int32_t connection);
int sendORVADataXBarKeepAlive(ORVADataXBarFlowControl* flow, int32_t connection);
// Acts on one control payload (host-order words) that arrived for connection C (-1: not named).
int dispatchORVADataXBarControl(ORVADataXBarFlowControl* flow, int32_t connection, const uint8_t* payload,
                                int32_t length);

// ---- housekeeping -------------------------------------------------------------------------
// One pass: handshake states, then (every 5 s) the keep-alive and life passes.
int runORVADataXBarFlowControlHousekeeping(ORVADataXBarFlowControl* flow);
int runORVADataXBarKeepAlivePass(ORVADataXBarFlowControl* flow);
int runORVADataXBarLifePass(ORVADataXBarFlowControl* flow);
// How long the housekeeper may sleep after a pass, in microseconds: its 120 ms period while any
// handshake record or UI-client connection waiting for its session request is kept (their states and 5 s time-outs are looked at every pass); else,
// while any open connection is kept, until its keep-alive and life passes fall due (at most
// 5 s); else -1: nothing falls due until a connection is created, which wakes it. Housekeeping
// thread only (it reads the time of the last keep-alive pass).
int32_t nextORVADataXBarFlowControlHousekeepingUs(ORVADataXBarFlowControl* flow);

uint32_t runORVADataXBarFlowControlReceive(void* flow);
uint32_t runORVADataXBarFlowControlTransmit(void* flow);
uint32_t runORVADataXBarFlowControlHousekeeper(void* flow);
