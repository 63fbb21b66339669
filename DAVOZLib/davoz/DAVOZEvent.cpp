/*
 * Turns events into "EVT" packets and back, and keeps track of which events the peer has asked
 * for. An outgoing event passes through SendEvent or SendEventArguments, which check the peer's
 * wishes, build the packet and leave it in sendQueue_; HandlePacket later offers one queued packet
 * per call to the connection. Incoming "EVT" packets become DAVOZEvent objects in the attached
 * event queue, while "WEVT" packets update wanted_ and peerWantsAll_. Methods here call one
 * another with the manager's lock already held, so that lock has to be re-entrant.
 */
#include "DAVOZEvent.h"

#include "DAVOZBytes.h"
#include "DAVOZConnectionManager.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace davoz {

namespace {
// Entries start at offset 4 and each takes its value plus two header bytes, so offset + size may
// reach 509 at most if the entry is to end within the 511 bytes. After a first value of 255 bytes
// the offset is 261, which leaves room for a second value of up to 248.
constexpr size_t kEventWorkArea = 511;
constexpr size_t kEventEntryLimit = 509;
}  // namespace

DAVOZEvent::DAVOZEvent(uint16_t id, DAVOZEventArgumentList* arguments)
    : NamedObject(nullptr), id_(id), arguments_(arguments) {}

DAVOZEvent::DAVOZEvent(const char* name, uint16_t id, DAVOZEventArgumentList* arguments)
    : NamedObject(name), id_(id), arguments_(arguments) {}

DAVOZEvent::~DAVOZEvent() { delete arguments_; }

uint16_t DAVOZEvent::GetId() {
    LinkableLock hold(this);
    return id_;
}

void DAVOZEvent::SetId(uint16_t id) {
    LinkableLock hold(this);
    id_ = id;
}

DAVOZEventArgumentList* DAVOZEvent::GetArguments() {
    LinkableLock hold(this);
    return arguments_;
}

void DAVOZEvent::SetArguments(DAVOZEventArgumentList* arguments) {
    LinkableLock hold(this);
    arguments_ = arguments;
}

// ---- DAVOZEventManager --------------------------------------------------------------------

DAVOZEventManager::DAVOZEventManager(DAVOZConnectionManager* connection, DoubleLinkedList* eventQueue)
    : NamedObject("DAVOZEventManager"), connection_(connection), eventQueue_(eventQueue), wanted_("wanted"),
      sendQueue_("events") {}

// The wanted ids were created by HandlePacket and belong to this manager; the connection and the
// event queue belong to others and are left alone.
DAVOZEventManager::~DAVOZEventManager() { wanted_.RemoveAndDeleteAll(); }

DAVOZConnectionManager* DAVOZEventManager::GetConnection() {
    LinkableLock hold(this);
    return connection_;
}

void DAVOZEventManager::SetConnection(DAVOZConnectionManager* connection) {
    LinkableLock hold(this);
    connection_ = connection;
}

DoubleLinkedList* DAVOZEventManager::GetEventQueue() {
    LinkableLock hold(this);
    return eventQueue_;
}

void DAVOZEventManager::SetEventQueue(DoubleLinkedList* queue) {
    LinkableLock hold(this);
    eventQueue_ = queue;
}

bool DAVOZEventManager::GetForwardAll() {
    LinkableLock hold(this);
    return forwardAll_;
}

void DAVOZEventManager::SetForwardAll(bool flag) {
    LinkableLock hold(this);
    forwardAll_ = flag;
}

bool DAVOZEventManager::RequestEvents(int32_t id) {
    LinkableLock hold(this);
    // Just the low 16 bits travel. When they are zero the packet has no value, which HandlePacket
    // on the other side takes as a wish for all events.
    const uint16_t low = static_cast<uint16_t>(id);
    DAVOZPacket* packet;
    if (low != 0) {
        uint8_t bytes[2];
        storeLE16(bytes, low);
        packet = new DAVOZPacket("WEVT", DAVOZ_TYPE_INT, bytes, 2);
    } else {
        packet = new DAVOZPacket("WEVT", DAVOZ_TYPE_NONE, nullptr, 0);
    }
    sendQueue_.Append(packet);
    return true;
}

// A linear search under both locks; HandlePacket also uses it to keep an id from being listed
// twice.
bool DAVOZEventManager::IsWanted(uint16_t id) {
    LinkableLock hold(this);
    LinkableLock list(&wanted_);
    for (int32_t i = 0; i < wanted_.GetCount(); ++i) {
        auto* w = static_cast<WantsEventObject*>(wanted_.GetAt(i));
        if (w != nullptr && w->id == id) return true;
    }
    return false;
}

bool DAVOZEventManager::SendEvent(DAVOZEvent* event) {
    if (event == nullptr) return false;
    LinkableLock hold(this);
    if (!SendEventArguments(event->GetId(), event->GetArguments())) return false;
    // The list was either deleted by SendEventArguments or still belongs to another list, so it is
    // detached first: the event's destructor would otherwise delete it again.
    event->SetArguments(nullptr);
    delete event;
    return true;
}

bool DAVOZEventManager::SendEventArguments(uint16_t id, DAVOZEventArgumentList* arguments) {
    LinkableLock hold(this);
    // With forwardAll_ set, which is the initial state, events are queued whether or not the peer
    // asked for them.
    if (!peerWantsAll_ && !forwardAll_ && !IsWanted(id)) return false;
    sendQueue_.Append(BuildEventPacket(id, arguments));
    // The packet holds its own encoding by now, so the list is no longer needed; one that is a
    // member of another list stays with that list.
    if (arguments != nullptr && arguments->GetMembershipCount() == 0) delete arguments;
    return true;
}

bool DAVOZEventManager::IsIdle() { return GetQueuedCount() == 0; }

int32_t DAVOZEventManager::GetQueuedCount() {
    LinkableLock hold(this);
    return sendQueue_.GetCount();
}

DAVOZPacket* DAVOZEventManager::BuildEventPacket(uint16_t id, DAVOZEventArgumentList* arguments) {
    uint8_t area[kEventWorkArea] = {};
    const int32_t count = arguments != nullptr ? arguments->GetCount() : 0;
    storeLE16(area, id);
    // The count is that of the whole list, so it can exceed the entries written when one does not
    // fit. ParseEventPacket copes by also stopping at the end of the bytes.
    storeLE16(area + 2, static_cast<uint16_t>(count));
    size_t offset = 4;
    if (arguments != nullptr) {
        LinkableLock hold(arguments);
        for (int32_t i = 0; i < arguments->GetCount(); ++i) {
            DAVOZPacket* argument = arguments->GetAt(i);
            if (argument == nullptr) continue;
            LinkableLock packet(argument);
            const size_t size = argument->GetSize();
            // The size byte carries 8 bits: a longer value cannot be described, and the
            // entries after it would be misread; stop like a value that does not fit.
            if (size > 255 || size + offset > kEventEntryLimit) break;
            const int32_t type = argument->GetType();
            const uint8_t* data = argument->GetData();
            area[offset] = static_cast<uint8_t>(type);
            area[offset + 1] = static_cast<uint8_t>(size);
            // Packets hold numbers low byte first already, so integers (2 bytes) and floats
            // (4 bytes) are copied as they are; the rest of a longer value stays zero.
            size_t copy = size;
            if (type == DAVOZ_TYPE_INT && size >= 2) copy = 2;
            if (type == DAVOZ_TYPE_FLOAT && size >= 4) copy = 4;
            // An argument without data still takes its full size in the packet, as zeros, so the
            // entries after it stay in step.
            if (copy > 0 && data != nullptr) std::memcpy(area + offset + 2, data, copy);
            offset += size + 2;
            if (offset > kEventWorkArea) break;
        }
    }
    return new DAVOZPacket("EVT", DAVOZ_TYPE_NONE, area, static_cast<uint16_t>(offset));
}

// Id 300 with one integer argument 5 arrives as 2C 01, 01 00, 01 02 05 00: the loop starts at
// offset 4, reads type 1 and size 2, and ends at offset 8. The caller owns the result.
DAVOZEvent* DAVOZEventManager::ParseEventPacket(const uint8_t* bytes, size_t size) {
    uint16_t id = 0;
    uint16_t count = 0;
    if (!readLE16(bytes, size, 0, &id) || !readLE16(bytes, size, 2, &count)) return nullptr;
    DAVOZEventArgumentList* arguments = nullptr;
    if (count != 0) {
        arguments = new DAVOZEventArgumentList();
        size_t offset = 4;
        // The count comes from the peer and is just an upper bound; a truncated entry ends the
        // loop and the arguments read before it are kept.
        for (int read = 0; offset < size && read < count; ++read) {
            if (!orva_bytes::fits(size, offset, 2)) break;
            const int32_t type = bytes[offset];
            const size_t length = bytes[offset + 1];
            if (!orva_bytes::fits(size, offset, length + 2)) break;
            char name[16];
            // Arguments are named after their position: "0", "1" and so on.
            std::snprintf(name, sizeof name, "%d", read);
            const uint8_t* value = bytes + offset + 2;
            DAVOZPacket* argument;
            // A numeric entry shorter than its number is raw bytes: never read past the entry.
            if (type == DAVOZ_TYPE_INT && length >= 2) {
                argument = new DAVOZPacket(name, DAVOZ_TYPE_INT, value, 2);
            } else if (type == DAVOZ_TYPE_FLOAT && length >= 4) {
                argument = new DAVOZPacket(name, DAVOZ_TYPE_FLOAT, value, 4);
            } else {
                argument = new DAVOZPacket(name, type, value, static_cast<uint16_t>(length));
            }
            arguments->Append(argument);
            offset += length + 2;
        }
    }
    return new DAVOZEvent(id, arguments);
}

bool DAVOZEventManager::HandlePacket(const DAVOZPacketRecord* record) {
    LinkableLock hold(this);
    bool consumed = false;
    if (record != nullptr && record->name != nullptr) {
        if (::strcasecmp(record->name, "EVT") == 0) {
            if (eventQueue_ != nullptr) {
                // A null data pointer is passed with size 0, so the parser returns null and no
                // event is appended; the packet still counts as consumed.
                if (DAVOZEvent* event = ParseEventPacket(record->data, record->data != nullptr ? record->size : 0)) {
                    eventQueue_->Append(event);
                }
            }
            consumed = true;
        } else if (::strcasecmp(record->name, "WEVT") == 0) {
            uint16_t id = 0;
            if (record->size == 0 || record->data == nullptr) {
                // Once set, this stays set for the manager's lifetime, and later requests for
                // single ids no longer change what is sent.
                peerWantsAll_ = true;
            } else if (record->type == DAVOZ_TYPE_INT && readLE16(record->data, record->size, 0, &id)) {
                if (!IsWanted(id)) wanted_.Append(new WantsEventObject(id));
            }
            consumed = true;
        }
    }
    // Runs for a null or foreign record too, so queued events keep moving when nothing for this
    // manager arrives.
    FlushOne();
    return consumed;
}

void DAVOZEventManager::FlushOne() {
    LinkableLock hold(this);
    flushOneDAVOZPacket(connection_, &sendQueue_);
}

}  // namespace davoz
