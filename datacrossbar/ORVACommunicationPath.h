// ORVACommunicationPath: a single socket endpoint with its two pump threads, outside the phy's
// path table. Every frame read from the socket goes, in wire form, into the path's uplink
// channel (queue 0); every message taken from its send queue (queue 1) is written to the
// socket. The record is an ORVAPhyPath with path id -1.
//
// Calling order: initialise (or initialise as TCP client); then open (a client), run the server
// loop (a listening path), or put an accepted socket into the socket record and set state 2;
// set the links; start. At the end: close, stop, release.
#pragma once

#include "ORVAPhy.h"

typedef ORVAPhyPathSettings ORVACommunicationPathSettings;  // {kind, socket type, own send queue}

struct ORVACommunicationPathLinks {
    ORVAPhyChannel* uplink;     // or null
    ORVAPhyChannel* sendQueue;  // to lend, or null
    int32_t fix;                // non-zero: the uplink can never change again
};

// Called by the server loop for each accepted socket: (listening path, socket, 0).
typedef int (*ORVACommunicationPathAcceptHandler)(ORVAPhyPath* listening, int32_t socket, int32_t reserved);

struct ORVACommunicationPathServerArgs {
    ORVAPhyPath* listening;
    ORVACommunicationPathAcceptHandler accept;  // may be null: accepted sockets are then closed
};

// The communication-path header: an ORVAPhyFrameHeader of kind 0 whose addressing words are -1.
constexpr int32_t ORVA_COMMUNICATION_PATH_HEADER_BYTES = 32;
typedef ORVAPhyFrameHeader ORVACommunicationPathHeader;

int initORVACommunicationPath(ORVAPhyPath* path, const ORVACommunicationPathSettings* settings);
int initORVACommunicationPathTCPClient(ORVAPhyPath* path, const uint32_t* ipv4, uint16_t port);
int openORVACommunicationPath(ORVAPhyPath* path, void* argument);
int sendORVACommunicationPath(ORVAPhyPath* path, ORVADataXBarMessage* message);
// One frame as it came from the wire (header included); 0 when the peer closed.
int receiveORVACommunicationPath(ORVAPhyPath* path, ORVADataXBarMessage* message);
int closeORVACommunicationPath(ORVAPhyPath* path, void* argument);
int startORVACommunicationPath(ORVAPhyPath* path);
// Clears the running flag, wakes the socket and the send queue in use, joins both pumps.
int stopORVACommunicationPath(ORVAPhyPath* path);
// Frees what the path owns (stop it first). A listening path whose server loop runs is
// stopped by stopORVACommunicationPath too: the loop's accept wakes and the loop returns.
int releaseORVACommunicationPath(ORVAPhyPath* path);
int setORVACommunicationPathLinks(ORVAPhyPath* path, const ORVACommunicationPathLinks* links);

uint32_t runORVACommunicationPathSendPump(void* path);
uint32_t runORVACommunicationPathReceivePump(void* path);
// Body of a listening thread (argument: ORVACommunicationPathServerArgs); returns null.
void* runORVACommunicationPathTCPServer(void* args);

int addORVACommunicationPathHeader(uint8_t* buffer, int32_t capacity, int32_t length, int32_t elementCode);
int removeORVACommunicationPathHeader(uint8_t* buffer, int32_t capacity, int32_t length, int32_t* elementCode);
