// DAVOZ events: a 16-bit id with an ordered list of typed arguments, carried by "EVT" packets;
// a peer asks for the events it wants with "WEVT" (no value: all; a type-1 value: that id).
//
// "EVT" payload (type 0; numbers low byte first):
//   0  2  event id
//   2  2  number of arguments in the event's list
//   4  .. one entry per argument: type (1 byte), size (1 byte), value (size bytes; a type-1
//         value of at least 2 bytes is a 16-bit integer, a type-2 value of at least 4 bytes a
//         float; any other entry is raw bytes)
#pragma once

#include "DAVOZConnection.h"

#include <cstdint>

namespace davoz {

class DAVOZConnectionManager;

class DAVOZEventArgumentList : public DAVOZPacketList {
public:
    DAVOZEventArgumentList() : DAVOZPacketList("arguments") {}
};

class DAVOZEvent : public NamedObject {
public:
    DAVOZEvent(uint16_t id, DAVOZEventArgumentList* arguments);
    DAVOZEvent(const char* name, uint16_t id, DAVOZEventArgumentList* arguments);
    ~DAVOZEvent() override;  // deletes the argument list

    virtual uint16_t GetId();
    virtual void SetId(uint16_t id);
    virtual DAVOZEventArgumentList* GetArguments();
    // Replaces the pointer only; the old list is not deleted.
    virtual void SetArguments(DAVOZEventArgumentList* arguments);

private:
    uint16_t id_;
    DAVOZEventArgumentList* arguments_;  // owned
};

// Embedded in every connection manager. Sends are queued; the connection manager's ReceivePacket
// offers one queued packet per call (it holds its own lock first, then this manager's), so a
// thread that sends events never takes the connection's lock while holding this one.
class DAVOZEventManager : public NamedObject {
public:
    class WantsEventObject : public LinkableObject {
    public:
        explicit WantsEventObject(uint16_t id) : id(id) {}
        const uint16_t id;
    };

    DAVOZEventManager(DAVOZConnectionManager* connection, DoubleLinkedList* eventQueue);
    ~DAVOZEventManager() override;

    virtual DAVOZConnectionManager* GetConnection();
    virtual void SetConnection(DAVOZConnectionManager* connection);
    // Queues "WEVT": with the id as a type-1 value, or without value for 0 (all events).
    virtual bool RequestEvents(int32_t id);
    virtual DoubleLinkedList* GetEventQueue();
    // Received events are appended here (null: dropped). The owner deletes them.
    virtual void SetEventQueue(DoubleLinkedList* queue);
    virtual bool GetForwardAll();
    virtual void SetForwardAll(bool flag);
    // SendEventArguments; when it returns true the event (without its arguments, which went
    // with the packet) is deleted, else the caller keeps it.
    virtual bool SendEvent(DAVOZEvent* event);
    // True when an "EVT" was queued (the peer wants all, forward-all is set, or the id was asked
    // for); an argument list held by no list is then deleted. False changes nothing.
    virtual bool SendEventArguments(uint16_t id, DAVOZEventArgumentList* arguments);
    virtual bool IsIdle();
    virtual int32_t GetQueuedCount();
    // True when the packet was "EVT" or "WEVT" (consumed); every call also offers one queued
    // packet to the connection.
    virtual bool HandlePacket(const DAVOZPacketRecord* record);

    // The "EVT" packet of an event (caller owns it).
    static DAVOZPacket* BuildEventPacket(uint16_t id, DAVOZEventArgumentList* arguments);
    // The event in an "EVT" payload, or null for fewer than 4 bytes. Reads nothing outside
    // bytes[0, size).
    static DAVOZEvent* ParseEventPacket(const uint8_t* bytes, size_t size);
    virtual bool IsWanted(uint16_t id);
    virtual void FlushOne();

private:
    DAVOZConnectionManager* connection_;
    DoubleLinkedList* eventQueue_;
    bool forwardAll_ = true;
    bool peerWantsAll_ = false;
    DoubleLinkedList wanted_;
    DAVOZPacketList sendQueue_;
};

}  // namespace davoz
