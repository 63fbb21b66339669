/*
 * Carries value records between the adaptor's callers and the DAVOZ network classes, in both
 * directions, and lists the hosts that a client or a listener has found. Outgoing records become
 * packets in a per-client queue, which is written whenever a send, a flush, a receive or a
 * reconnect gives it the chance. The watchdog decides when a client counts as connected, and on
 * reconnecting it refills the queue with RESET and the last known numbers. A value record must be
 * initialised before use and freed afterwards; the names and texts of a received one point into
 * its own text area.
 */
#include "ORVAHIDEPAdaptorInterface.h"

#include "CSLog.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZEvent.h"
#include "DAVOZFrame.h"
#include "DAVOZListener.h"
#include "DAVOZPacket.h"
#include "DoubleLinkedList.h"
#include "Variable.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

using namespace davoz;

// The client's send queue (see the header). `lock` is taken before the client's own lock.
struct DAVOZClientSendQueue {
    // Numbers are coalesced: only the newest value of a name is worth sending. Everything else is
    // ordered, so each item is kept and leaves in the order it came.
    struct Item {
        std::string name;
        bool coalesced;                  // an integer or float value, in `byName` while waiting
        std::unique_ptr<DAVOZPacket> packet;
    };
    std::mutex lock;
    // A list, because `byName` keeps iterators into it, and those stay valid while other items are
    // added or removed.
    std::list<Item> waiting;
    // Holds one entry for each coalesced item that waits, and none for ordered ones. An entry must
    // go before its item does, or its iterator would dangle.
    std::unordered_map<std::string, std::list<Item>::iterator> byName;
    // Checked against DAVOZ_CLIENT_ORDERED_MAX. Coalesced items need no such count, as they cannot
    // exceed one per name.
    size_t ordered = 0;                  // waiting items that are not coalesced
    // The last integer or float value of each name, in name order.
    std::map<std::string, std::unique_ptr<DAVOZPacket>> current;
    // Far enough in the past that the first warning is not held back, while halving keeps the
    // subtraction in warnQueue from overflowing.
    int64_t lastWarningMs = INT64_MIN / 2;
    uint64_t refused = 0;                // refusals since the last WARNING
};

namespace {

const char* const kHIDEPAdaptorInterfaceSource = "DAVOZAdaptor\\ORVAHIDEPAdaptorInterface";
const char* const kRegistrarList = "HOST_REGISTRAR";
const char* const kAnonymous = "anonymous";

// Appends `length` bytes and, with `terminate`, a NUL at `*used` in the text area. Returns the
// start of what was written, or null (nothing written) when it would not fit.
char* appendText(DAVOZValueRecord* value, int32_t* used, const void* bytes, int64_t length, bool terminate) {
    // Computed in 64 bits so that a large length cannot wrap past the check. "PCC" with its NUL
    // needs 4 bytes, and a piece that ends exactly at the end of the area still fits.
    const int64_t need = length + (terminate ? 1 : 0);
    if (length < 0 || *used < 0 || *used + need > DAVOZ_VALUE_TEXT_BYTES) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kHIDEPAdaptorInterfaceSource) << "DAVOZ value does not fit the text area: " << need << " bytes at " << *used;
        return nullptr;
    }
    char* start = value->text + *used;
    // Null bytes with length 0 are allowed and, with `terminate`, leave an empty text.
    if (length > 0 && bytes != nullptr) std::memcpy(start, bytes, static_cast<size_t>(length));
    if (terminate) start[length] = '\0';
    *used += static_cast<int32_t>(need);
    return start;
}

// The name and its NUL at the start of the text area; the bytes used so far, or -1.
int32_t putName(DAVOZValueRecord* value, const char* name) {
    if (name == nullptr) name = "";
    // Starts at 0 and so overwrites whatever the area held. It has to run before any other text is
    // appended, and the returned offset is where the next one goes.
    int32_t used = 0;
    const size_t length = std::strlen(name);
    if (appendText(value, &used, name, static_cast<int64_t>(length), true) == nullptr) return -1;
    value->name = value->text;
    value->nameLength = static_cast<int32_t>(length);
    return used;
}

void copyHostName(DAVOZHostEntry* entry, const char* name) {
    if (name == nullptr || name[0] == '\0') name = kAnonymous;
    std::strncpy(entry->name, name, DAVOZ_HOST_NAME_BYTES - 1);
    // strncpy writes no NUL when the name fills the space, so the last byte is set here; longer
    // names are cut.
    entry->name[DAVOZ_HOST_NAME_BYTES - 1] = '\0';
}

// Reads "a.b.c.d" at the start of `text` into a host-order address; with `port`, also ":port".
// Octets above 255 and ports above 65535 are refused.
bool parseAddress(const char* text, uint32_t* address, uint16_t* port) {
    if (text == nullptr) return false;
    // The outputs are written only after all parts are accepted. Octets 1, 2, 3 and 4 give
    // 0x01020304. sscanf stops after the last number, so text that follows it does not cause a
    // refusal.
    int a = -1, b = -1, c = -1, d = -1, p = -1;
    if (port != nullptr) {
        if (std::sscanf(text, "%d.%d.%d.%d:%d", &a, &b, &c, &d, &p) != 5) return false;
        if (p < 0 || p > 65535) return false;
    } else if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) {
        return false;
    }
    for (const int octet : {a, b, c, d})
        if (octet < 0 || octet > 255) return false;
    *address = (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
               static_cast<uint32_t>(d);
    if (port != nullptr) *port = static_cast<uint16_t>(p);
    return true;
}

bool appendEntry(ORVAArray* visitor, const DAVOZHostEntry& entry) {
    return visitor->insert(visitor, -1, &entry) != -1;
}

constexpr int64_t kQueueWarningGapMs = 10000;

// One WARNING per 10 s at most for what a client's queue refused or dropped; the lines in between
// are counted into the next one. Called with the queue's lock held.
void warnQueue(DAVOZClientSendQueue* queue, const char* client, const char* what, const char* name) {
    // Counted before the time check, so the number logged includes the present case: after a first
    // warning, 49 more within the gap stay silent and the next one later reports 50.
    ++queue->refused;
    const int64_t now = getORVAMonotonicMs();
    if (now - queue->lastWarningMs < kQueueWarningGapMs) return;
    CSLOG(com_kelmo::CSLOG_WARNING, kHIDEPAdaptorInterfaceSource) << "DAVOZ client [" << (client != nullptr ? client : "") << "] " << what
                                             << " [" << name << "] (" << queue->refused << " since the last warning)";
    queue->lastWarningMs = now;
    queue->refused = 0;
}

// Appends a value to the queue, replacing the waiting value of the same name. Lock held.
void queueCoalesced(DAVOZClientSendQueue* queue, const std::string& name, std::unique_ptr<DAVOZPacket> packet) {
    auto found = queue->byName.find(name);
    if (found != queue->byName.end()) {
        // The packet is exchanged inside the waiting item, so the new value keeps the old one's
        // place in the queue. If 1 is waiting and 2 arrives, only 2 is sent.
        found->second->packet = std::move(packet);
        return;
    }
    queue->waiting.push_back(DAVOZClientSendQueue::Item{name, true, std::move(packet)});
    queue->byName.emplace(name, std::prev(queue->waiting.end()));
}

// Remembers a copy of the value for the next "RESET". Lock held.
void remember(DAVOZClientSendQueue* queue, const char* client, const std::string& name, DAVOZPacket* packet) {
    auto found = queue->current.find(name);
    // The limit stops new names only; one already known is still brought up to date. A refused
    // name is not sent again after a RESET, but its present value can still be queued.
    if (found == queue->current.end() && queue->current.size() >= DAVOZ_CLIENT_NAMES_MAX) {
        warnQueue(queue, client, "remembers no more names, not", name.c_str());
        return;
    }
    // A separate copy is needed, since the caller's packet moves into the queue and is gone once
    // written.
    auto* copy = new (std::nothrow) DAVOZPacket(packet->GetRecord());
    if (copy == nullptr) return;
    queue->current[name].reset(copy);
}

// Writes the queue's items while the connection takes them. Lock held; takes the client's lock.
int flushLocked(DAVOZClientRecord* record) {
    DAVOZClientSendQueue* queue = record->sendQueue;
    while (!queue->waiting.empty()) {
        DAVOZClientSendQueue::Item& first = queue->waiting.front();
        const DAVOZPacketRecord* packet = first.packet->GetRecord();
        const size_t nameLength = packet->name != nullptr ? std::strlen(packet->name) : 0;
        // The frame's overhead counts towards the limit, besides the name and the data.
        const bool fits = nameLength + packet->size + DAVOZ_FRAME_OVERHEAD <= static_cast<size_t>(DAVOZ_MAX_SENT_TOTAL);
        // Refused while the connection still writes its previous frame: the item waits.
        if (fits && !record->client->SendPacketRecord(packet, 1)) break;
        // An item over the limit can never be sent, so it is dropped; left at the front it would
        // hold up everything behind it.
        if (!fits) warnQueue(queue, record->client->GetName(), "dropped an item too long to send", first.name.c_str());
        // The bookkeeping goes first: once the item is popped, `first` and the iterator in
        // `byName` are no longer valid.
        if (first.coalesced) queue->byName.erase(first.name);
        else --queue->ordered;
        queue->waiting.pop_front();
    }
    // The number still waiting; 0 means the queue was written out.
    return static_cast<int>(queue->waiting.size());
}

// "RESET" and then every remembered value replace whatever waited. Lock held.
void restartQueue(DAVOZClientSendQueue* queue) {
    // Both containers are emptied together, because the entries of `byName` point into the list.
    // Texts, raw bytes and events that waited are gone for good, as only numbers are remembered.
    queue->waiting.clear();
    queue->byName.clear();
    // The 1 is the RESET item itself, which flushLocked subtracts again when it leaves.
    queue->ordered = 1;
    queue->waiting.push_back(DAVOZClientSendQueue::Item{
        "RESET", false, std::unique_ptr<DAVOZPacket>(new DAVOZPacket("RESET", DAVOZ_TYPE_NONE, nullptr, 0))});
    for (const auto& [name, packet] : queue->current) {
        auto* copy = new (std::nothrow) DAVOZPacket(packet->GetRecord());
        // Going through queueCoalesced enters the name in `byName`, so a newer value that arrives
        // before this one has left replaces it.
        if (copy != nullptr) queueCoalesced(queue, name, std::unique_ptr<DAVOZPacket>(copy));
    }
}

}  // namespace

void haiFormatAddress(uint32_t address, char* out) {
    // `out` must have room for 16 bytes: four octets of up to three digits, three dots and the
    // NUL. The highest byte is printed first, the order parseAddress reads.
    std::snprintf(out, 16, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu, (address >> 8) & 0xFFu,
                  address & 0xFFu);
}

// ---- clients ----------------------------------------------------------------------------------

DAVOZClientRecord* haiCreateClient(const char* name, const uint32_t* address, uint16_t port) {
    if (name == nullptr || address == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return nullptr;
    }
    auto* record = new (std::nothrow) DAVOZClientRecord{};
    if (record == nullptr) return nullptr;
    record->eventQueue = new (std::nothrow) DoubleLinkedList(nullptr);
    record->sendQueue = new (std::nothrow) DAVOZClientSendQueue();
    char dotted[16];
    haiFormatAddress(*address, dotted);
    if (record->eventQueue != nullptr && record->sendQueue != nullptr)
        record->client = new (std::nothrow) DAVOZNetworkClient(name, dotted, port);
    // Reached with a null client whenever one of the three allocations failed. Deleting a null
    // pointer does nothing, so one path cleans up after each of them.
    if (record->client == nullptr) {
        delete record->eventQueue;
        delete record->sendQueue;
        delete record;
        return nullptr;
    }
    record->client->DisableAutoUpdate();
    record->client->DisableConduits();
    record->client->SetEventQueue(record->eventQueue);
    record->client->SetAckMode(1);
    return record;
}

// Frees the client, both queues and the record, so the pointer must not be used again, and no
// other call on the record may still be running.
int haiReleaseClient(DAVOZClientRecord* record) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // The client forgets its queue first, so nothing it does while resetting can reach it.
    if (record->client != nullptr) record->client->SetEventQueue(nullptr);
    if (record->eventQueue != nullptr) {
        // The events still waiting were never handed out and go with the queue.
        record->eventQueue->DeleteAll();
        delete record->eventQueue;
    }
    if (record->client != nullptr) {
        record->client->Reset();
        delete record->client;
    }
    delete record->sendQueue;
    delete record;
    return 0;
}

// 1 is ready, 2 is not ready and -1 a bad argument. This is the connection as it stands now; what
// haiSendValue goes by is the state last set by the watchdog.
int haiGetClientState(DAVOZClientRecord* record) {
    if (record == nullptr || record->client == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    return record->client->IsReady() ? 1 : 2;
}

// Call it regularly: it moves the record between its connection states and returns the new one.
// haiSendValue queues nothing until this has seen the client ready and set CSHA_NETCLI_CONNECTED.
int haiWatchClientAt(DAVOZClientRecord* record, const ORVATimeValue* now) {
    if (record == nullptr || record->client == nullptr || now == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    const bool ready = haiGetClientState(record) == 1;
    // The first look starts the clock, so a client that has never been ready gets the full time
    // before it counts as dead.
    if (record->watchdogState == CSHA_NETCLI_NONE) {
        record->watchdogState = CSHA_NETCLI_DISCONNECTED;
        record->lastReady = *now;
    }
    if (ready) {
        // Done once per reconnect, as the state changes to connected below. The peer then receives
        // RESET followed by the numbers set while it was away.
        if (record->watchdogState == CSHA_NETCLI_DISCONNECTED) {
            CSLOG(com_kelmo::CSLOG_INFO, kHIDEPAdaptorInterfaceSource) << "Send RESET to connection [" << record->client->GetName() << "]";
            {
                // "RESET" leaves before anything queued after this check, the remembered values
                // right behind it.
                std::lock_guard<std::mutex> hold(record->sendQueue->lock);
                restartQueue(record->sendQueue);
                flushLocked(record);
            }
            record->client->RequestEvents(0);
        }
        record->lastReady = *now;
        record->watchdogState = CSHA_NETCLI_CONNECTED;
        return static_cast<int>(record->watchdogState);
    }
    if (record->watchdogState != CSHA_NETCLI_DEAD) {
        record->watchdogState = CSHA_NETCLI_DISCONNECTED;
        int sinceReadyMs = 0;
        diffORVATimeMs(&record->lastReady, now, &sinceReadyMs);
        // A positive limit in the record replaces the default. The comparison is strict: with 3000
        // the client is still disconnected at 3000 ms and dead at 3001.
        const int32_t deadAfterMs = record->deadAfterMs > 0 ? record->deadAfterMs : CSHA_NETCLI_DEAD_AFTER_MS;
        if (sinceReadyMs > deadAfterMs) record->watchdogState = CSHA_NETCLI_DEAD;
    }
    return static_cast<int>(record->watchdogState);
}

int haiWatchClient(DAVOZClientRecord* record) {
    const int64_t ms = getORVAMonotonicMs();
    // Splits milliseconds into seconds and microseconds: 12345 ms gives 12 and 345000. The
    // monotonic clock keeps the dead time free of changes to the wall clock.
    const ORVATimeValue now{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
    return haiWatchClientAt(record, &now);
}

// Tries again to write what an earlier send had to leave waiting. Returns the number of items
// still in the queue, or -1 for bad arguments.
int haiFlushClient(DAVOZClientRecord* record) {
    if (record == nullptr || record->client == nullptr || record->sendQueue == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(record->sendQueue->lock);
    return flushLocked(record);
}

// Turns the record into a packet, queues it and tries to write at once. A 0 does not say that the
// packet has left: it may still be waiting for the connection, and a later call will write it.
int haiSendValue(DAVOZClientRecord* record, DAVOZValueRecord* value) {
    if (record == nullptr || record->client == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    const bool connected = record->watchdogState == CSHA_NETCLI_CONNECTED;
    // Named values go on while disconnected, because a number among them has to be remembered for
    // the next RESET. Other kinds would be lost anyway and are refused here.
    if (!connected && value->kind != DAVOZ_VALUE_NAMED) return -1;
    DAVOZPacket* packet = nullptr;
    DAVOZEvent* event = nullptr;
    switch (value->kind) {
    case DAVOZ_VALUE_NOTHING:
    case DAVOZ_VALUE_NAMED:
        packet = haiValueToPacket(value);
        break;
    case DAVOZ_VALUE_EVENT:
        event = haiValueToEvent(value);
        // An event goes out as a packet built from its id and arguments, so the event object is
        // only a step on the way and is deleted below.
        if (event != nullptr) packet = DAVOZEventManager::BuildEventPacket(event->GetId(), event->GetArguments());
        break;
    default:
        return -1;
    }
    delete event;
    if (packet == nullptr) return connected ? 0 : -1;
    std::unique_ptr<DAVOZPacket> owned(packet);
    // Named integers and floats only. A named text or raw value is ordered, as the pieces of a
    // sequence must all arrive.
    const bool coalesced = value->kind == DAVOZ_VALUE_NAMED &&
                           (value->valueType == DAVOZ_VALUE_TYPE_INT || value->valueType == DAVOZ_VALUE_TYPE_FLOAT);
    const std::string name = packet->GetName() != nullptr ? packet->GetName() : "";
    DAVOZClientSendQueue* queue = record->sendQueue;
    std::lock_guard<std::mutex> hold(queue->lock);
    // Has to come before the connection check, so that a number set while disconnected is kept,
    // and before the move below, which gives the packet away.
    if (coalesced) remember(queue, record->client->GetName(), name, packet);
    // The number is remembered by now, but the caller is still told that nothing was queued.
    if (!connected) return -1;
    if (coalesced) {
        queueCoalesced(queue, name, std::move(owned));
    } else if (queue->ordered >= DAVOZ_CLIENT_ORDERED_MAX) {
        warnQueue(queue, record->client->GetName(), "has too many items waiting, refused", name.c_str());
        return -1;
    } else {
        queue->waiting.push_back(DAVOZClientSendQueue::Item{name, false, std::move(owned)});
        ++queue->ordered;
    }
    flushLocked(record);
    return 0;
}

// Hands out at most one item a call: 1 for a value, 0 for nothing waiting and -1 for an error.
// Events are looked at only when no packet is there, so callers should repeat the call until it
// gives 0.
int haiReceiveValue(DAVOZClientRecord* record, DAVOZValueRecord* value) {
    if (record == nullptr || record->client == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    const DAVOZPacketRecord* packet = record->client->ReceivePacket();
    if (record->sendQueue != nullptr) haiFlushClient(record);  // writes nothing into the receive buffer
    if (packet != nullptr) return haiPacketRecordToValue(packet, value) == -1 ? -1 : 1;
    if (record->eventQueue == nullptr) return 0;
    LinkableObject* first = record->eventQueue->GetAt(0);
    if (first == nullptr) return 0;
    // Taken off the queue before it is converted and deleted whatever the outcome, so an event
    // that cannot be converted does not come up again on the next call.
    record->eventQueue->Remove(first);
    auto* event = dynamic_cast<DAVOZEvent*>(first);
    const int result = event != nullptr ? haiEventToValue(event, value) : -1;
    delete first;
    return result == -1 ? -1 : 1;
}

// ---- value records ----------------------------------------------------------------------------

int haiInitValueRecord(DAVOZValueRecord* value) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // Overwrites everything without freeing, so a record in use must go through haiFreeValueRecord
    // first or its argument list is lost.
    std::memset(static_cast<void*>(value), 0, sizeof *value);
    return initORVAArrayOf<DAVOZValueArgument>(&value->arguments, 8, 8);
}

// Empties the record for another use while keeping its argument list set up. On a record that is
// all zero, never initialised or already freed, there is no list to clear and the answer is -1.
int haiResetValueRecord(DAVOZValueRecord* value) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    value->kind = DAVOZ_VALUE_INVALID;
    value->nameLength = 0;
    value->name = nullptr;
    value->valueType = DAVOZ_VALUE_TYPE_NONE;
    value->valueSize = 0;
    value->value.bytes = nullptr;
    std::memset(value->text, 0, sizeof value->text);
    return value->arguments.clear != nullptr ? value->arguments.clear(&value->arguments) : -1;
}

int haiFreeValueRecord(DAVOZValueRecord* value) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    const int result = freeORVAArray(&value->arguments);
    // Leaves no pointer behind, so a later haiResetValueRecord on it answers -1 instead of
    // reaching freed storage.
    std::memset(static_cast<void*>(value), 0, sizeof *value);
    return result;
}

// The packet's type decides the kind, and for packets without a type the name does. The branches
// do not set every field, so pass a record that was just initialised or reset. Name and data are
// copied, so the record outlives the packet.
int haiPacketToValue(DAVOZPacket* packet, DAVOZValueRecord* value) {
    if (packet == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    const char* name = packet->GetName();
    int32_t used = putName(value, name);
    if (used < 0) return -1;
    // From here on the copy is used, which is never null: a packet without a name has an empty
    // one.
    name = value->name;
    switch (packet->GetType()) {
    case DAVOZ_TYPE_NONE: {
        if (std::strcmp(name, "^VAR") == 0) value->kind = DAVOZ_VALUE_AUTOUPDATE;
        else if (std::strcmp(name, "VLIST+") == 0) value->kind = DAVOZ_VALUE_LIST_ADD;
        else if (std::strcmp(name, "VLIST-") == 0 || std::strcmp(name, "+VAR") == 0) value->kind = DAVOZ_VALUE_LIST_DROP;
        else {
            value->kind = DAVOZ_VALUE_PACKET;
            value->valueType = DAVOZ_VALUE_TYPE_NONE;
            value->valueSize = 0;
            value->value.bytes = nullptr;
        }
        const uint16_t size = packet->GetSize();
        const uint8_t* data = packet->GetData();
        if (data != nullptr && size > 0) {
            // Appended without a NUL, so readers must go by valueSize and not search for an end.
            const char* bytes = appendText(value, &used, data, size, false);
            if (bytes == nullptr) return -1;
            value->valueType = DAVOZ_VALUE_TYPE_TEXT;
            value->value.bytes = bytes;
            value->valueSize = size;
        }
        return 0;
    }
    case DAVOZ_TYPE_INT:
        value->kind = DAVOZ_VALUE_NAMED;
        value->valueType = DAVOZ_VALUE_TYPE_INT;
        value->value.integer = packet->GetInt();
        // -4 marks a number held in the record, so that it cannot be taken for a byte count.
        value->valueSize = -4;
        CSTRACE(com_kelmo::TRACE_DAVOZ_RAW, kHIDEPAdaptorInterfaceSource) << "DAVOZ RAW received int: " << name << " = " << value->value.integer;
        return 0;
    case DAVOZ_TYPE_FLOAT:
        value->kind = DAVOZ_VALUE_NAMED;
        value->valueType = DAVOZ_VALUE_TYPE_FLOAT;
        value->value.number = packet->GetFloat();
        value->valueSize = -4;
        CSTRACE(com_kelmo::TRACE_DAVOZ_RAW, kHIDEPAdaptorInterfaceSource) << "DAVOZ RAW received float: " << name << " = " << value->value.number;
        return 0;
    case DAVOZ_TYPE_STRING: {
        const char* text = packet->GetString();
        const uint16_t size = packet->GetSize();
        // The size counts the text's NUL; a text that lacks one gets one, inside the area.
        const char* bytes = appendText(value, &used, text, text != nullptr ? size : 0, true);
        if (bytes == nullptr) return -1;
        value->kind = DAVOZ_VALUE_NAMED;
        value->valueType = DAVOZ_VALUE_TYPE_TEXT;
        // The size as the packet gave it, NUL included, not counting the one added here: "on"
        // arrives as 3, takes 4 bytes of the area and is reported as 3.
        value->valueSize = text != nullptr ? size : 0;
        value->value.bytes = bytes;
        CSTRACE(com_kelmo::TRACE_DAVOZ_RAW, kHIDEPAdaptorInterfaceSource) << "DAVOZ RAW received string: " << name << " = " << bytes;
        return 0;
    }
    default:
        value->kind = DAVOZ_VALUE_INVALID;
        value->valueType = DAVOZ_VALUE_TYPE_NONE;
        return -1;
    }
}

int haiPacketRecordToValue(const DAVOZPacketRecord* packetRecord, DAVOZValueRecord* value) {
    if (packetRecord == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // Wraps the raw record in a temporary packet to reach its typed getters. It can be deleted
    // right after, because haiPacketToValue copies what it keeps.
    auto* packet = new (std::nothrow) DAVOZPacket(packetRecord);
    if (packet == nullptr) return -1;
    const int result = haiPacketToValue(packet, value);
    delete packet;
    return result;
}

// Answers 1 on success, unlike the 0 of haiPacketToValue, and -1 otherwise. The argument names and
// texts are packed one after another behind the name "EVT" in the same text area, so together they
// are limited by its size.
int haiEventToValue(DAVOZEvent* event, DAVOZValueRecord* value) {
    if (event == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    int32_t used = putName(value, "EVT");
    value->kind = DAVOZ_VALUE_EVENT;
    value->valueType = DAVOZ_VALUE_TYPE_INT;
    value->value.integer = event->GetId();
    value->valueSize = -4;
    int result = 1;
    DAVOZEventArgumentList* arguments = event->GetArguments();
    const int32_t count = arguments != nullptr ? arguments->GetCount() : 0;
    // Leaving early on an error keeps the arguments listed so far; the record must still be reset
    // or freed as usual.
    for (int32_t i = 0; i < count; ++i) {
        DAVOZPacket* argument = arguments->GetAt(i);
        if (argument == nullptr) return -1;
        DAVOZValueArgument entry{};
        const char* argumentName = argument->GetName();
        const size_t nameLength = argumentName != nullptr ? std::strlen(argumentName) : 0;
        entry.name = appendText(value, &used, argumentName, static_cast<int64_t>(nameLength), true);
        if (entry.name == nullptr) return -1;
        entry.nameLength = static_cast<int32_t>(nameLength);
        entry.valueType = argument->GetType();
        switch (entry.valueType) {
        case DAVOZ_TYPE_INT:
            entry.value.integer = argument->GetInt();
            entry.valueSize = -4;
            break;
        case DAVOZ_TYPE_FLOAT:
            entry.value.number = argument->GetFloat();
            entry.valueSize = -4;
            break;
        case DAVOZ_TYPE_STRING: {
            const uint16_t size = argument->GetSize();
            const char* text = argument->GetString();
            entry.value.bytes = appendText(value, &used, text, text != nullptr ? size : 0, true);
            if (entry.value.bytes == nullptr) return -1;
            // As for packets, the size is the one received; a missing text is stored as an empty
            // one with size 0.
            entry.valueSize = text != nullptr ? size : 0;
            break;
        }
        default:
            result = -1;  // still listed, as the caller may want to see the rest
            break;
        }
        if (value->arguments.insert(&value->arguments, -1, &entry) == -1) return -1;
    }
    return result;
}

// The caller owns the packet returned. Null stands for a kind or value type that has no packet
// form as well as for failed memory.
DAVOZPacket* haiValueToPacket(DAVOZValueRecord* value) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return nullptr;
    }
    const char* name = value->name != nullptr ? value->name : "";
    // Numbers carry size -4, so the size test keeps them from being read as a pointer to data.
    const bool hasBytes = value->value.bytes != nullptr && value->valueSize > 0;
    if (value->kind >= DAVOZ_VALUE_AUTOUPDATE && value->kind <= 6) {
        auto* packet = new (std::nothrow) DAVOZPacket(name, DAVOZ_TYPE_NONE, nullptr, 0);
        if (packet != nullptr && hasBytes)
            packet->SetData(DAVOZ_TYPE_NONE, value->value.bytes, static_cast<uint16_t>(value->valueSize));
        return packet;
    }
    if (value->kind != DAVOZ_VALUE_NAMED) return nullptr;
    DAVOZPacket* packet = nullptr;
    switch (value->valueType) {
    case DAVOZ_VALUE_TYPE_INT:
        packet = new (std::nothrow) DAVOZPacket(name, DAVOZ_TYPE_INT, nullptr, 0);
        if (packet != nullptr) packet->SetInt(value->value.integer);
        break;
    case DAVOZ_VALUE_TYPE_FLOAT:
        packet = new (std::nothrow) DAVOZPacket(name, DAVOZ_TYPE_FLOAT, nullptr, 0);
        if (packet != nullptr) packet->SetFloat(value->value.number);
        break;
    case DAVOZ_VALUE_TYPE_TEXT:
        packet = new (std::nothrow) DAVOZPacket(name, DAVOZ_TYPE_STRING, nullptr, 0);
        // Only the pointer is handed over; valueSize plays no part for texts.
        if (packet != nullptr) packet->SetString(value->value.bytes);
        break;
    case DAVOZ_VALUE_TYPE_RAW:
        packet = new (std::nothrow) DAVOZPacket(name, DAVOZ_TYPE_NONE, nullptr, 0);
        if (packet != nullptr && hasBytes)
            packet->SetData(DAVOZ_TYPE_NONE, value->value.bytes, static_cast<uint16_t>(value->valueSize & 0xFFFF));
        break;
    default:
        break;
    }
    return packet;
}

// The caller owns the event returned. Either all arguments are converted or none is given out: one
// bad argument drops the whole event.
DAVOZEvent* haiValueToEvent(DAVOZValueRecord* value) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return nullptr;
    }
    if (value->kind != DAVOZ_VALUE_EVENT) return nullptr;
    auto* event = new (std::nothrow) DAVOZEvent(value->name, 0, nullptr);
    auto* list = new (std::nothrow) DAVOZEventArgumentList();
    if (event == nullptr || list == nullptr) {
        // Either allocation may have succeeded alone, so both are deleted; a null pointer does no
        // harm here.
        delete event;
        delete list;
        return nullptr;
    }
    // The id keeps its low 16 bits only.
    event->SetId(static_cast<uint16_t>(value->value.integer));
    // A record without a list set up counts as having no arguments, and the event is sent bare.
    const int32_t count = value->arguments.getCount != nullptr ? value->arguments.getCount(&value->arguments) : 0;
    for (int32_t i = 0; i < count; ++i) {
        auto* entry = static_cast<DAVOZValueArgument*>(value->arguments.get(&value->arguments, i));
        auto* argument = entry != nullptr ? new (std::nothrow) DAVOZEventArgument() : nullptr;
        bool ok = argument != nullptr;
        // An argument without a name is accepted and simply stays unnamed.
        if (ok && entry->nameLength > 0 && entry->name != nullptr) argument->SetName(entry->name);
        if (ok) {
            switch (entry->valueType) {
            case DAVOZ_VALUE_TYPE_INT: argument->SetInt(entry->value.integer); break;
            case DAVOZ_VALUE_TYPE_FLOAT: argument->SetFloat(entry->value.number); break;
            case DAVOZ_VALUE_TYPE_TEXT: argument->SetString(entry->value.bytes); break;
            default: ok = false; break;
            }
        }
        if (!ok) {
            // The current argument is not in the list yet and must be deleted by itself. The
            // earlier ones were appended and are left to the list.
            delete argument;
            delete list;
            delete event;
            return nullptr;
        }
        list->Append(argument);
    }
    // From here the event holds the list, so only the event may be deleted afterwards.
    event->SetArguments(list);
    return event;
}

// ---- host lists -------------------------------------------------------------------------------

int haiListRegistrarHosts(DAVOZClientRecord* record, const char* listName, ORVAArray* visitor) {
    if (record == nullptr || record->client == nullptr || visitor == nullptr || listName == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // The list is looked up on every call: the peer may drop and publish it again, and the client
    // deletes a dropped list, so a pointer kept from an earlier call may no longer be alive.
    VariableList* list = record->client->FindList(listName);
    // Stored even when null, so that the record does not keep a pointer to a list the client has
    // since deleted.
    if (std::strcmp(listName, kRegistrarList) == 0) record->registrarList = list;
    if (list == nullptr) return -1;
    int appended = 0;
    const int32_t count = list->GetCount();
    for (int32_t i = 0; i < count; ++i) {
        Variable* variable = list->GetAt(i);
        if (variable == nullptr) continue;
        DAVOZHostEntry entry{};
        // In such a list the variable's name holds the address with its port, and its text the
        // name of the host.
        copyHostName(&entry, variable->GetText());
        // An entry whose address cannot be read is skipped and not counted; the rest of the list
        // is still used. Entries are added to what the visitor already holds.
        if (!parseAddress(variable->GetName(), &entry.address, &entry.port)) continue;
        if (appendEntry(visitor, entry)) ++appended;
    }
    return appended;
}

DAVOZListenerRecord* haiCreateListener(const char* name, const uint32_t* group, uint16_t port) {
    if (name == nullptr || group == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return nullptr;
    }
    char dotted[16];
    haiFormatAddress(*group, dotted);
    auto* listener = new (std::nothrow) DAVOZNetworkListener(dotted, port);
    if (listener == nullptr) return nullptr;
    // A group that cannot be joined on the default interface (no multicast route) is said once;
    // the listener is kept, as the group may still be joined on the interfaces given later.
    if (!listener->IsOpen())
        CSLOG(com_kelmo::CSLOG_WARNING, kHIDEPAdaptorInterfaceSource) << "DAVOZ listener [" << name << "] cannot join " << dotted << ":" << port;
    auto* record = new (std::nothrow) DAVOZListenerRecord{listener, listener->GetHosts()};
    // The record would have owned the listener; without it, nothing else could delete it.
    if (record == nullptr) delete listener;
    return record;
}

// Passes both addresses on as dotted text, the group first, and returns the listener's own answer.
// May be called for several interfaces on the same listener.
int haiJoinListenerGroup(DAVOZListenerRecord* record, const uint32_t* group, const uint32_t* interfaceAddress) {
    if (record == nullptr || record->listener == nullptr || group == nullptr || interfaceAddress == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    char groupText[16], interfaceText[16];
    haiFormatAddress(*group, groupText);
    haiFormatAddress(*interfaceAddress, interfaceText);
    return record->listener->JoinOnInterface(groupText, interfaceText);
}

int haiListListenerHosts(DAVOZListenerRecord* record, ORVAArray* visitor) {
    if (record == nullptr || record->listener == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // Polls first so that the list reflects what has arrived by now. With a null visitor that is
    // the whole effect, which lets a caller keep the listener going without collecting hosts.
    record->listener->Poll();
    if (visitor == nullptr) return 0;
    DAVOZHostInfoList* hosts = record->listener->GetHosts();
    if (hosts == nullptr) return -1;
    int appended = 0;
    const int32_t count = hosts->GetCount();
    for (int32_t i = 0; i < count; ++i) {
        DAVOZHostInfo* host = hosts->GetHostAt(i);
        if (host == nullptr) continue;
        DAVOZHostEntry entry{};
        copyHostName(&entry, host->GetDescription());
        // The address comes without a port here, so the port is taken from the host itself. A host
        // with an unreadable address is skipped, and the answer counts only the entries added.
        if (!parseAddress(host->GetHost(), &entry.address, nullptr)) continue;
        entry.port = host->GetPort();
        if (appendEntry(visitor, entry)) ++appended;
    }
    return appended;
}

int haiDrainListener(DAVOZListenerRecord* record) {
    // Unlike its neighbours it refuses a missing listener without a trace line.
    if (record == nullptr || record->listener == nullptr) return -1;
    record->listener->Drain();
    return 0;
}

int haiConfigureListener(DAVOZListenerRecord* record, const uint32_t* allowed, int32_t count, float ageLimitS) {
    // A null `allowed` is accepted only with a count of 0, which passes an empty list on.
    if (record == nullptr || record->listener == nullptr || count < 0 || (count > 0 && allowed == nullptr)) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // The listener gets its own vector, so the caller's array is not needed after the call. The
    // whole list is given each time, not an addition to an earlier one.
    record->listener->SetAllowedRegistrars(std::vector<uint32_t>(allowed, allowed + count));
    record->listener->SetAgeLimit(ageLimitS);
    return 0;
}

int haiReleaseListener(DAVOZListenerRecord* record) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kHIDEPAdaptorInterfaceSource);
        return -1;
    }
    // The listener goes before the record that points to it. The host list in the record came from
    // the listener and is not deleted separately.
    delete record->listener;
    delete record;
    return 0;
}
