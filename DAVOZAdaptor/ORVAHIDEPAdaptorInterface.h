// The flat layer through which the core service's DAVOZ adaptor and its translator use DAVOZLib:
// plain records and functions over the class library. Clients and listeners are created and
// released here; DAVOZ packets and events become one flat value record and back; a per-client
// watchdog sends "RESET" whenever a connection comes up and calls a connection dead after a
// minute without readiness; the processes a host registrar publishes and the hosts the discovery
// listener heard are handed to a visitor array.
//
// Results: 0, a count or 1 on success, -1 (or null) on failure. A missing pointer argument is one
// TRACE line "Invalid or null argument/variable" (bit 0x80). Nothing here starts a thread: the
// adaptor's threads poll these functions. A listener record and a value record are each used by
// one thread at a time. A client record may be sent on by a translator while its polling thread
// receives and watches it: its watchdog state is atomic, its send queue has a lock of its own
// (taken before the client's lock, never after), and DAVOZLib's objects lock themselves.
//
// Sends to a simulator never depend on whether the connection's frame buffer is free: every value
// goes into the client's send queue, which is written out as far as the connection takes it at
// once and again at each receive (the polling thread's cycle). Integer and float values under a
// name are coalesced while they wait (the newest value of a name replaces the waiting one, in its
// place); other items (events, texts, raw bytes) keep their order. The last value of each name is
// remembered, and whenever the watchdog sends "RESET" (a first connection or a reconnection) the
// queue restarts with "RESET" followed by every remembered value.
#pragma once

#include "ORVAArray.h"
#include "ORVATime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace davoz {
class DAVOZEvent;
class DAVOZHostInfoList;
class DAVOZNetworkClient;
class DAVOZNetworkListener;
class DAVOZPacket;
class DoubleLinkedList;
class VariableList;
struct DAVOZPacketRecord;
}  // namespace davoz

// Watchdog states of a client record.
enum : uint32_t {
    CSHA_NETCLI_NONE = 0,          // the watchdog has not run yet
    CSHA_NETCLI_CONNECTED = 1,     // ready at the last check
    CSHA_NETCLI_DISCONNECTED = 2,  // not ready, for at most the record's watchdog period
    CSHA_NETCLI_DEAD = 3,          // not ready for longer; kept while it stays not ready
};
constexpr int32_t CSHA_NETCLI_DEAD_AFTER_MS = 60000;

// Bytes of a value record's text area: the name, its NUL, then the value bytes or the event's
// argument names and texts. Nothing is ever written past it: what does not fit is refused.
constexpr int32_t DAVOZ_VALUE_TEXT_BYTES = 10004;
constexpr int32_t DAVOZ_HOST_NAME_BYTES = 128;

// Kinds of a value record.
enum : int32_t {
    DAVOZ_VALUE_INVALID = 0,    // a packet whose value type is not 0 to 3
    DAVOZ_VALUE_NOTHING = 1,    // accepted by haiSendValue, which sends nothing for it
    DAVOZ_VALUE_AUTOUPDATE = 2, // "^VAR"
    DAVOZ_VALUE_PACKET = 3,     // any other packet without a typed value
    DAVOZ_VALUE_LIST_ADD = 4,   // "VLIST+"
    DAVOZ_VALUE_LIST_DROP = 5,  // "VLIST-" or "+VAR"
    DAVOZ_VALUE_NAMED = 7,      // integer, float or text under a name
    DAVOZ_VALUE_EVENT = 8,      // "EVT": the event id, the arguments in the array
};

// Value types of a value record and of its arguments.
enum : int32_t {
    DAVOZ_VALUE_TYPE_NONE = 0,
    DAVOZ_VALUE_TYPE_INT = 1,
    DAVOZ_VALUE_TYPE_FLOAT = 2,
    DAVOZ_VALUE_TYPE_TEXT = 3,  // text or bytes in the text area
    DAVOZ_VALUE_TYPE_RAW = 4,   // raw bytes sent as a packet of value type 0
};

// The value word: the integer, the float, or the value bytes inside the record's text area. (A
// pointer is 64 bits here, so the word is a union rather than 32 bits.)
union DAVOZValueWord {
    int32_t integer;
    float number;
    const char* bytes;
};

struct DAVOZValueArgument {
    int32_t nameLength;
    const char* name;      // into the record's text area
    int32_t valueType;     // 1, 2 or 3
    int32_t valueSize;     // -4 for numbers, else the byte count
    DAVOZValueWord value;
};

struct DAVOZValueRecord {
    int32_t kind;
    int32_t nameLength;    // characters of the name without its NUL
    const char* name;      // always the start of `text`
    int32_t valueType;
    int32_t valueSize;     // bytes for types 3 and 4, -4 for an integer or a float
    DAVOZValueWord value;
    ORVAArray arguments;   // DAVOZValueArgument, events only
    char text[DAVOZ_VALUE_TEXT_BYTES];
};

// A client's send queue (defined where it is used).
struct DAVOZClientSendQueue;

// Items of other kinds than coalesced values that may wait in one client's send queue, and names
// whose last value a client remembers for its next "RESET". Beyond them items are refused (-1,
// a WARNING at most every 10 s) or a name's value is not remembered.
constexpr size_t DAVOZ_CLIENT_ORDERED_MAX = 4096;
constexpr size_t DAVOZ_CLIENT_NAMES_MAX = 4096;

struct DAVOZClientRecord {
    davoz::DAVOZNetworkClient* client;      // owned
    davoz::DoubleLinkedList* eventQueue;    // owned; received events wait here
    davoz::VariableList* registrarList;     // "HOST_REGISTRAR" as last found, not owned
    DAVOZClientSendQueue* sendQueue;        // owned
    std::atomic<uint32_t> watchdogState;
    ORVATimeValue lastReady;                // last seen ready, or the first watchdog check
    // Milliseconds without readiness after which the watchdog calls the client dead: 0 (or less)
    // is CSHA_NETCLI_DEAD_AFTER_MS. Set before the client's polling thread starts.
    int32_t deadAfterMs;
};

struct DAVOZListenerRecord {
    davoz::DAVOZNetworkListener* listener;  // owned
    davoz::DAVOZHostInfoList* hosts;        // owned by the listener
};

// What the host listings append to their visitor (an ORVAArray of these).
struct DAVOZHostEntry {
    char name[DAVOZ_HOST_NAME_BYTES];  // cut to 127 characters; "anonymous" when none
    uint32_t address;                  // IPv4 in host order, first dotted number most significant
    uint16_t port;
};

// ---- clients ----------------------------------------------------------------------------------
// address: IPv4 in host order. The client starts connecting at once; auto-update and conduits are
// off, events go to the record's queue, packets are acknowledged (ack mode 1).
DAVOZClientRecord* haiCreateClient(const char* name, const uint32_t* address, uint16_t port);
int haiReleaseClient(DAVOZClientRecord* record);
// 1 ready, 2 not ready, -1 without record or client.
int haiGetClientState(DAVOZClientRecord* record);
// One watchdog check: the state after it (1, 2 or 3), -1 without record or client. Whenever the
// client is found ready after not having been, the send queue restarts with "RESET" and the
// remembered values, and all events are asked for.
int haiWatchClient(DAVOZClientRecord* record);
// The same check at a given time: any clock that only moves forward (haiWatchClient uses the
// monotonic clock, so a change of the wall clock neither kills nor revives a client).
int haiWatchClientAt(DAVOZClientRecord* record, const ORVATimeValue* now);
// Kinds 1, 7 and 8 only; kind 1 sends nothing. 0 once queued. While the watchdog does not say
// connected nothing is queued and the answer is -1, but an integer or float value is remembered
// and goes out after the next "RESET".
int haiSendValue(DAVOZClientRecord* record, DAVOZValueRecord* value);
// Writes what the connection takes of the send queue; the items still waiting, -1 without record.
int haiFlushClient(DAVOZClientRecord* record);
// 1 one item taken into `value`, 0 nothing waiting, -1 failure. Packets go before queued events.
// The send queue is flushed on every call.
int haiReceiveValue(DAVOZClientRecord* record, DAVOZValueRecord* value);

// ---- value records ----------------------------------------------------------------------------
int haiInitValueRecord(DAVOZValueRecord* value);
int haiResetValueRecord(DAVOZValueRecord* value);
int haiFreeValueRecord(DAVOZValueRecord* value);
int haiPacketToValue(davoz::DAVOZPacket* packet, DAVOZValueRecord* value);
int haiPacketRecordToValue(const davoz::DAVOZPacketRecord* packetRecord, DAVOZValueRecord* value);
// 1 on success, -1 on failure (an argument of unknown type is still listed).
int haiEventToValue(davoz::DAVOZEvent* event, DAVOZValueRecord* value);
// New objects owned by the caller, or null.
davoz::DAVOZPacket* haiValueToPacket(DAVOZValueRecord* value);
davoz::DAVOZEvent* haiValueToEvent(DAVOZValueRecord* value);

// ---- host lists -------------------------------------------------------------------------------
// The processes of the peer's published list `listName` ("HOST_REGISTRAR"): entries appended.
int haiListRegistrarHosts(DAVOZClientRecord* record, const char* listName, ORVAArray* visitor);
// group: the multicast group, IPv4 in host order. A group that cannot be joined on the default
// interface gives a WARNING line and a listener that hears nothing until joined on an interface.
DAVOZListenerRecord* haiCreateListener(const char* name, const uint32_t* group, uint16_t port);
int haiJoinListenerGroup(DAVOZListenerRecord* record, const uint32_t* group, const uint32_t* interfaceAddress);
// Polls the listener, then appends the hosts heard; 0 for a null visitor (it still polls).
int haiListListenerHosts(DAVOZListenerRecord* record, ORVAArray* visitor);
// Reads what waits on the listener's socket (each address within its budget), between cycles.
int haiDrainListener(DAVOZListenerRecord* record);
int haiReleaseListener(DAVOZListenerRecord* record);
// The hosts (IPv4, host order; `count` of them) whose registrar another host may announce, and
// the seconds after which a silent host is dropped (not above 0: 20). 0, or -1 without record.
int haiConfigureListener(DAVOZListenerRecord* record, const uint32_t* allowed, int32_t count, float ageLimitS);

// "a.b.c.d" of an IPv4 address in host order, into `out` (at least 16 bytes).
void haiFormatAddress(uint32_t address, char* out);
