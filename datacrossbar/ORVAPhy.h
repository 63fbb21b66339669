// ORVAPhy: the physical layer of a node's data crossbar. It owns every socket of the node as a
// table of 128 paths (one TCP connection, listening socket or UDP socket each), nine daemon
// records for the listeners and signalling sockets opened at start-up, the node's list of
// network interfaces, and the communication daemon thread that reaps finished paths every
// second and, every fifth second, refreshes the interface list and starts pending daemons.
//
// Path states: 0 allocated, 1 socket record initialised, 2 opened, 3 traffic seen, 4 broken,
// 6 closed, 7 stopped (pumps joined; the communication daemon releases it), 8 released.
#pragma once

#include "ORVADataXBarLoss.h"
#include "ORVADataXBarMessage.h"
#include "ORVAPhyChannel.h"
#include "ORVAPhy_TCP.h"
#include "ORVAResourcePool.h"
#include "ORVASync.h"
#include "ORVATime.h"

#include <atomic>
#include <cstdint>

// One per socket (daemons, groups, peers): room for 128 UI clients besides the rest.
constexpr int32_t ORVA_PHY_PATHS = 192;
// A path's stream read-ahead buffer: a whole frame of the largest size always fits.
constexpr int32_t ORVA_PHY_READ_AHEAD = 16384;
static_assert(ORVA_PHY_READ_AHEAD >= ORVA_PHY_MAX_FRAME);
constexpr int32_t ORVA_PHY_DAEMONS = 9;
// Fixed daemon slots.
constexpr int32_t ORVA_PHY_SLOT_TCP = 0;
constexpr int32_t ORVA_PHY_SLOT_SIGNALLING = 2;
constexpr int32_t ORVA_PHY_SLOT_NUDE_CLIENT = 4;

enum ORVAPhyPathState : int32_t {
    ORVA_PATH_ALLOCATED = 0,
    ORVA_PATH_INITIALISED = 1,
    ORVA_PATH_OPENED = 2,
    ORVA_PATH_ACTIVE = 3,
    ORVA_PATH_BROKEN = 4,
    ORVA_PATH_CLOSED = 6,
    ORVA_PATH_STOPPED = 7,
    ORVA_PATH_RELEASED = 8,
};

struct ORVAPhy;
struct ORVAPhyPath;

// A path operation: (path, argument). The argument is the settings record for init, an
// optional local socket address for open, and the message for receive, send and read frame.
typedef int (*ORVAPhyPathOperation)(ORVAPhyPath* path, void* argument);

struct ORVAPhyTransport {
    ORVAPhyPathOperation initSocket;
    ORVAPhyPathOperation open;
    ORVAPhyPathOperation receive;  // raw receive
    ORVAPhyPathOperation send;
    ORVAPhyPathOperation close;
    ORVAPhyPathOperation readFrame;
};
// Rows 0 TCP, 1 UDP, 2 none.
extern const ORVAPhyTransport orvaPhyTransports[3];

// One slot of the path table, also the record of a free-standing communication path. The
// table keeps these as raw records (zero bytes are the zero value of every member). Fields
// that the pumps read while other threads write them are atomic.
struct ORVAPhyPath {
    ORVAPhyPathOperation initSocket, open, receive, send, close, readFrame;
    ORVAPhyTCPSocket socket;
    int32_t pathId;  // the slot index; -1 while free or reserved for an unopened daemon
    std::atomic<int32_t> state;
    std::atomic<ORVAThreadHandle> sendPump;
    std::atomic<ORVAThreadHandle> receivePump;
    std::atomic<ORVAPhyChannel*> uplink;  // received messages go here (default: own receive channel)
    ORVAPhyChannel* ownReceiveChannel;    // owned
    // Serialises the receive pump's writes into the uplink against uplink changes; owned,
    // heap-allocated handle slot. It lives until the path is released, also once the uplink
    // has been fixed (the pumps may still hold it).
    ORVARecursiveMutex* uplinkLock;
    std::atomic<uint8_t> uplinkFixed;      // 1: the uplink can never change again
    ORVAPhyChannel* ownSendQueue;          // owned (mode 1, blocking 1)
    std::atomic<ORVAPhyChannel*> sendQueue;  // the one the send pump reads; lent ones not freed
    std::atomic<uint8_t> running;          // 1 while the pumps shall run
    std::atomic<uint8_t> closing;          // 1: a close was asked for; the pumps end and stop the path
    // A TCP path's sender: 1 while a thread writes a frame to the socket (the send pump, or a
    // caller sending at once), so frames never interleave on the stream.
    std::atomic<uint8_t> sendBusy;
    // Frames written to the own send queue and not yet sent: a caller sends at once only when
    // none is waiting, so frames leave in the order they were given.
    std::atomic<int32_t> sendPending;
    // The rest of a frame a caller's send began (already encoded, part of it on the stream),
    // queued at the head of the own send queue: 1 from then until the pump has written it as it
    // is, before anything queued after it. There is never more than one (a caller sends at once
    // only while nothing is pending).
    std::atomic<int32_t> rawAhead;
    // Running average of the gap (µs) before the next frame's first bytes came in on a stream:
    // the stream reader polls for the next frame only while it is short. Kept by the reader.
    std::atomic<int32_t> recentGapUs;
    // The reading turn of a pumped TCP path: 1 while one thread reads the stream and delivers
    // what it read (the receive pump, or a helper: see helpORVAPhyPathReceive), 0 otherwise.
    // A close of the socket waits for it, so no reader is inside the descriptor when it goes.
    std::atomic<int32_t> readTurn;
    // What the stream reader has read from the peer: 0 nothing, 1 part of a frame only, 2 a whole
    // frame. A UI client that sent a whole frame has made its request, which may be on its way
    // through a loaded program; one that sent only part of a frame has not. Zero in a fresh record.
    std::atomic<uint8_t> heard;
    // 1 once the path failed on this side (a send that timed out, a frame its queue refused, a
    // stream frame that cannot be read): frames for it after its end are losses to be said. A
    // path its peer left (closed or reset) ends in order. Zero in a fresh record.
    std::atomic<uint8_t> failed;
    // Threads helping now (between their begin and end): while there is one, the receive pump
    // makes no look of its own. A release waits until none is left.
    std::atomic<int32_t> helpers;
    // Helpers that have asked for the socket to sleep in a poll of it (see
    // getORVAPhyPathHelpDescriptor): while there is one, a stream's receive pump sleeps on the
    // gate below rather than in short steps.
    std::atomic<int32_t> pollingHelpers;
    // Raised (and waited on) when the last polling helper ends and when the path is stopped or
    // closed.
    std::atomic<uint32_t> helpGate;
    // When the last help ended (steady clock, ns; 0 never): the pump keeps off a little longer,
    // since a helper that has just taken its message is mostly back for the next at once.
    std::atomic<int64_t> helpEndNs;
    // Stream read-ahead (TCP paths): the frame reader takes whatever the socket holds, up to
    // the buffer's size, in one receive, and keeps the bytes past the frame for the next read,
    // so a frame costs one receive or less instead of two. Touched only by the path's one
    // reader (the holder of the reading turn on a pumped path, or the caller that reads a
    // pump-less path); no lock.
    uint8_t readAhead;                      // 1: frames are read through the buffer below
    int32_t readAheadStart, readAheadEnd;   // the bytes not yet taken: [start, end)
    uint8_t readAheadBytes[ORVA_PHY_READ_AHEAD];
    void* owner;  // the owning phy; a caller's user record for a daemon with its own procedure
};

// A path id with the generation of its slot when the handle was taken. Whoever keeps a path
// past the call that found it keeps a handle: once the slot is released (and perhaps given to
// another connection) the handle no longer finds it.
struct ORVAPhyPathHandle {
    int32_t pathId;
    uint32_t generation;
};

// State changes made by traffic: 2 -> 3 on the first success, 2|3 -> 4 on a broken connection.
// They never undo a close or a stop made meanwhile by another thread.
inline void markORVAPhyPathActive(ORVAPhyPath* path) {
    int32_t expected = ORVA_PATH_OPENED;
    path->state.compare_exchange_strong(expected, ORVA_PATH_ACTIVE);
}
inline void markORVAPhyPathBroken(ORVAPhyPath* path) {
    int32_t expected = ORVA_PATH_OPENED;
    if (!path->state.compare_exchange_strong(expected, ORVA_PATH_BROKEN)) {
        expected = ORVA_PATH_ACTIVE;
        path->state.compare_exchange_strong(expected, ORVA_PATH_BROKEN);
    }
}

// Accept callback of a TCP daemon: (daemon, accepted path id, 0). A non-zero result, or no
// callback at all, releases the path (its socket is closed).
struct ORVAPhyDaemon;
typedef int (*ORVAPhyAcceptCallback)(ORVAPhyDaemon* daemon, int32_t pathId, int32_t reserved);
// Room callback of a TCP daemon, called when a connection from ipv4:port (host order) was
// accepted while every path slot is in use: 1 when it ended a path that gives its slot back soon,
// 0 when there is nothing it may end (the new connection is then refused).
typedef int (*ORVAPhyRoomCallback)(ORVAPhyDaemon* daemon, uint32_t ipv4, uint16_t port);

struct ORVAPhyDaemon {
    int32_t slotId;  // -1 while the slot has no daemon
    char name[128];
    ORVAPhyPath* path;
    std::atomic<uint8_t> running;  // started/running flag
    ORVAThreadProc procedure;      // the accept loop or the caller's procedure
    ORVAThreadHandle threads[2];
    ORVAPhyChannel* receiver;      // signalling daemons: incoming messages go to its queue 0
    ORVAPhyChannel* sendChannel;   // signalling daemons: owned, also the path's send queue
    uint8_t advertiseAllowed;      // listening on address 0 (any interface)
    ORVAPhyTCPSocket advertised;   // the address announced for this daemon
    ORVAPhyAcceptCallback accept;  // TCP daemons: what becomes of an accepted path
    void* acceptContext;           // for the accept callback's owner
    ORVAPhyRoomCallback makeRoom = nullptr;  // TCP daemons: see ORVAPhyRoomCallback
    // TCP daemons: a connection its client closed before it was accepted (nothing sent) is closed
    // at once and said, with no path made for it. Set for the UI-client port, where a flood of such
    // connections would hold up every instructor; the crossbar's own peers keep every connection.
    std::atomic<bool> dropClosedAtAccept{false};
};

struct ORVAPhyOptions {
    uint32_t flags;
    ORVASocketAddress local;  // zero: outgoing connections are not bound to a local address
};

// One entry of the network-interface list (sorted by IPv4 address, one per address).
struct ORVAPhyNetworkInterface {
    char text[128];     // dotted IPv4
    uint32_t ipv4;      // host order
    uint8_t extra[12];  // netmask (4, host order), broadcast or peer (4, host order), index (4)
    uint8_t up;         // interface flag bit 0
};

// Visitor of the interface list: visit(visitor, -1, entry); results are ORed.
struct ORVAPhyPathVisitor {
    int (*visit)(ORVAPhyPathVisitor* visitor, int32_t pathId, const ORVAPhyNetworkInterface* entry);
    void* context;
};

struct ORVAPhy {
    ORVAResourceTable paths;
    ORVARecursiveMutex pathsLock;
    ORVAPhyDaemon daemons[ORVA_PHY_DAEMONS];
    ORVAPhyOptions options;
    ORVASortedArray interfaces;
    ORVARecursiveMutex interfacesLock;
    int (*send)(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message);
    int (*receive)(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message);
    ORVAThreadProc daemonProcedure;  // default: the communication daemon loop
    ORVAThreadHandle daemonThread;
    std::atomic<uint8_t> running;
    // The communication daemon sleeps on this between its passes. A path's stop sets
    // `reapWanted` (under the sleep's lock) and wakes it to reap; the phy's stop wakes it to end.
    ORVAStopSleep daemonSleep;
    std::atomic<uint8_t> reapWanted{0};
    // Accept loops waiting for the slot of a connection they ended to make room for a new one.
    // While there is one, the communication daemon looks again for ended paths in short steps
    // (the pump of an ended path returns a moment after its stop wakes the daemon), and each
    // release of a table slot raises `roomFreed` under `roomSleep`'s lock and wakes them.
    std::atomic<int32_t> roomWanted{0};
    ORVAStopSleep roomSleep;
    std::atomic<uint64_t> roomFreed{0};
    void* owner;  // the crossbar holding this phy
    // Told (with the owner) of each path whose pumps ended by themselves (its peer closed or
    // the stream broke), on the communication daemon's thread, before the slot is released:
    // whatever the owner built on the path can go at once. Null: nobody is told.
    void (*pathEnded)(void* owner, int32_t pathId) = nullptr;
    // Lost frames: not taken by the socket within its send time-out; sent to a path that is
    // gone or not running; refused by an uplink or a send queue.
    ORVALossCounter sendTimeouts;
    ORVALossCounter noPath;
    // Frames for a path that ended in order (its peer closed it, or its owner did; nothing broke
    // it): what a session's end leaves on its way is no loss to warn about. Counted only.
    ORVALossCounter afterEnd;
    ORVALossCounter drops;
    // Per slot, raised each time the slot is released: a handle taken before no longer matches.
    // Kept here, not in the path record, which the table clears when it hands the slot out.
    std::atomic<uint32_t> generations[ORVA_PHY_PATHS] = {};
    // Per slot: 1 when its last path ended in order and the slot holds no path since (set when
    // the path is released, cleared when the slot is given to the next one).
    std::atomic<uint8_t> endedInOrder[ORVA_PHY_PATHS] = {};
};

// ---- phy lifecycle ------------------------------------------------------------------------
int initORVAPhy(ORVAPhy* phy);
int startORVAPhy(ORVAPhy* phy);
int waitORVAPhy(ORVAPhy* phy);
// Clears the running flags of the phy, its daemons and its paths, wakes their threads (shut
// down sockets, woken queues) and joins them. Every path is told before any path's pumps are
// joined, so their wake-ups overlap. The crossbar's release stops its phy this way.
int stopORVAPhy(ORVAPhy* phy);
// Stops the phy, releases every path still in the table and the daemons' channels, then frees
// the table, the interface list and their locks.
int releaseORVAPhy(ORVAPhy* phy);
// The communication daemon loop (thread procedure; argument: the phy).
uint32_t runORVAPhyCommunicationDaemon(void* phy);
// One reaper pass: releases every path in state 7 whose pumps have ended (telling the owner
// first, see pathEnded); the number released.
int reapORVAPhyPaths(ORVAPhy* phy);
// Paths stopped and not yet released (reaped or released by their owner).
int32_t countStoppedPaths(ORVAPhy* phy);
int refreshORVAPhyNetworkInterfaces(ORVAPhy* phy);
int startORVAPhyDaemon(ORVAPhy* phy, int32_t slot);

// ---- paths --------------------------------------------------------------------------------
// settings: a path record whose socket record has been initialised, or null.
int allocateORVAPhyPath(ORVAPhy* phy, int32_t slot, const ORVAPhyPath* settings);
int initORVAPhyPath(ORVAPhy* phy, int32_t pathId, const ORVAPhyPathSettings* settings);
int openORVAPhyPath(ORVAPhy* phy, int32_t pathId, void* argument);
// Closes the path's socket. While the path's pumps run, and the caller is not one of them,
// the close is handed to the pumps: the socket is shut down (not closed) and the send queue
// woken, and the first pump to end stops the path - joins the other pump and only then closes
// the descriptor (state 7). No pump can then read or write a descriptor number that a socket
// accepted meanwhile has taken over, and the caller (which may hold locks a pump needs, as the
// network's ageing does) never waits for a pump. Returns 0 in that case.
int closeORVAPhyPath(ORVAPhy* phy, int32_t pathId, void* argument);
int stopORVAPhyPath(ORVAPhy* phy, int32_t pathId);
// Stops running pumps first (as the close does), then releases the slot.
int releaseORVAPhyPath(ORVAPhy* phy, int32_t pathId);
// The handle of a path in use (0), or -1 when the id names no path.
int getORVAPhyPathHandle(ORVAPhy* phy, int32_t pathId, ORVAPhyPathHandle* handle);
// The path of a handle, null when its slot was released since the handle was taken.
ORVAPhyPath* getORVAPhyPathByHandle(ORVAPhy* phy, const ORVAPhyPathHandle* handle);
// closeORVAPhyPath for a handle: -1 without touching anything when the slot was released
// (and maybe reused) since the handle was taken.
int closeORVAPhyPathHandle(ORVAPhy* phy, const ORVAPhyPathHandle* handle);
// Reading a path on a waiting thread. A thread that waits for a message which comes in on a
// pumped TCP path (the owner of a connection, watching its channel) can read the path itself
// meanwhile instead of leaving it to the receive pump: the frame then goes from the socket to
// the waiting thread with no hand-off between threads, and the socket it writes its answers to
// is read on the same processor. The helper begins (the pump then makes no look of its own),
// looks any number of times, and ends; each look takes the reading turn only when nobody else
// holds it, reads what the socket holds without waiting and delivers every whole frame into the
// path's uplink as the pump would. Frames for other connections of the path are delivered the
// same way; the pump takes over again once no helper is left.
struct ORVAPhyPathHelp {
    ORVAPhy* phy = nullptr;
    ORVAPhyPathHandle handle{-1, 0};
    ORVAPhyPath* path = nullptr;  // set while begun
    bool polling = false;         // counted in the path's polling helpers
};
// 0 when begun, -1 when the path cannot be helped (no such path, not a pumped TCP stream, not
// open for traffic, closing); nothing to end then.
int beginORVAPhyPathHelp(ORVAPhy* phy, int32_t pathId, ORVAPhyPathHelp* help);
// One look: the frames delivered (0: none, or another reader holds the turn), -1 once the path
// can no longer be helped (released, closing, the stream ended or broke); end it then.
int helpORVAPhyPathReceive(ORVAPhyPathHelp* help);
void endORVAPhyPathHelp(ORVAPhyPathHelp* help);
// The socket a begun help reads (to wait for it to become readable), -1 once the path can no
// longer be helped. A helper may sleep in a poll of it for as long as it would wait anyway: a
// stop or close shuts the socket down, which ends the poll.
int getORVAPhyPathHelpDescriptor(ORVAPhyPathHelp* help);

// {uplink channel, a word that is not read, fix flag}
struct ORVAPhyPathUplink {
    ORVAPhyChannel* uplink;
    int32_t unused;
    int32_t fix;
};
int setORVAPhyPathUplink(ORVAPhy* phy, int32_t pathId, const ORVAPhyPathUplink* uplink);
int startORVAPhyPathPumps(ORVAPhy* phy, int32_t pathId);
int sendORVAPhyFrame(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message);
int receiveORVAPhyFrame(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message);

// ---- frames from a stream -----------------------------------------------------------------
// Reads one frame (header still big-endian) into the message buffer; the bytes kept, 0 when
// the peer closed, -1 on failure. A total length outside 16..10218 breaks the path (state 4):
// the stream cannot be read in step again.
int readORVAPhyStreamFrame(ORVAPhyPath* path, ORVADataXBarMessage* message);
int readORVAPhyExact(ORVADataXBarMessage* destination, ORVAPhyPath* path, int32_t count);
// Whether a stream frame whose first 16 bytes `header` holds has a length that can be read: a
// header length of 16 or more and a total from that header length to 10218 bytes.
bool isORVAPhyStreamFrameLengthInRange(const uint8_t* header);

// ---- daemon records and lookups -----------------------------------------------------------
ORVAPhyDaemon* getORVAPhyDaemon(ORVAPhy* phy, int32_t slot);
ORVAPhyPath* getORVAPhyPathUserData(ORVAPhyDaemon* daemon);
ORVAPhyPath* getORVAPhyPath(ORVAPhy* phy, int32_t pathId);
// Whether the path of the handle has ended in order (its peer left, or its owner closed it;
// nothing failed on this side): stopped or closed, or released with its slot not given again.
// 1 / 0 (also when the slot holds a later path: how that one ended is not known any more).
int hasORVAPhyPathEndedInOrder(ORVAPhy* phy, const ORVAPhyPathHandle* handle);
int32_t getORVAPhyPathTransport(ORVAPhy* phy, int32_t pathId);
int getORVAPhyDaemonAnnouncements(ORVAPhy* phy, uint8_t* buffer, int32_t* size);
int forEachORVAPhyNetworkInterface(ORVAPhy* phy, ORVAPhyPathVisitor* visitor);

// Stop helpers shared by the daemons: clear the daemon's running flag, wake and join its
// threads (0), or 0 at once for a daemon that was never started.
int stopORVAPhyDaemon(ORVAPhy* phy, int32_t slot);
