// UDP transport of the phy: multicast-member, bound-receiver and sender socket records, the
// UDP and multicast paths built on them, and the signalling daemon that joins the multicast
// group on a phy daemon slot.
#pragma once

#include "ORVAPhy_TCP.h"

struct ORVAPhy;
struct ORVAPhyDaemon;

// Default signalling group and port.
constexpr uint32_t ORVA_SIGNALLING_GROUP = 0xEF00007B;  // 239.0.0.123
constexpr uint16_t ORVA_SIGNALLING_PORT = 55558;

int initORVAPhyUDPSocket(ORVAPhyTCPSocket* record, const ORVAPhyPathSettings* settings);
int openORVAPhyUDPSocket(ORVAPhyTCPSocket* record);
// With a socket address in the message: prints "UDP send To destination = [%s : %d]\n" and
// sends there; without: to the record's peer when both peer fields are set, else -1.
int sendORVAPhyUDPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message);
// One datagram; the sender is reported in the message's socket address for bound receivers
// only (for other types the address pointer is set to null).
// Waits until the record's socket has a datagram to read, it is closed or `timeoutMs` passed
// (a receive pump calls it before its receive, so an idle path sleeps instead of waking at
// every receive time-out). False only when the time passed with nothing to read: the pump then
// looks at its flags and waits again without a receive (whose own time-out would be a second
// wake-up for nothing). No socket, or a failed wait: true at once, and the receive reports it.
bool waitORVAPhyUDPReadable(const ORVAPhyTCPSocket* record, int32_t timeoutMs);
// How long a UDP receive pump waits that way before it looks at its flags again. A stop or close
// does not wait for it: both shut the socket down (wakeORVAPhySocket), which ends the wait. It is
// only the back-stop for what ends a pump's loop without that shutdown: a path marked broken by
// another thread's send or receive, or a descriptor closed under the wait by a pump of the path
// itself (its number could be reused by then, and a wait on it would never end).
constexpr int32_t ORVA_PHY_UDP_IDLE_WAIT_MS = 2000;
int recvORVAPhyUDPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message);
// Leaves the group (multicast members), then shuts down and closes the socket once.
int closeORVAPhyUDPSocket(ORVAPhyTCPSocket* record);

int openORVAPhyUDPReceiverPath(ORVAPhy* phy, const uint32_t* ipv4, uint16_t port);
int openORVAPhyMulticastPath(ORVAPhy* phy, const uint32_t* group, uint16_t port, const uint32_t* interfaceIPv4);
int openORVAPhySignallingDaemon(ORVAPhy* phy, int32_t slot, const char* name, const uint32_t* group,
                                uint16_t port, const uint32_t* interfaceIPv4);
int startORVAPhySignallingDaemon(ORVAPhyDaemon* daemon);
// The two signalling pumps (thread procedures; argument: the daemon record).
uint32_t runORVAPhySignallingSendPump(void* daemon);
uint32_t runORVAPhySignallingReceivePump(void* daemon);
