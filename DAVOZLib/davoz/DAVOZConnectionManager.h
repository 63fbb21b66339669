// The endpoints the rest of the system uses, stacked on DAVOZConnection:
//   DAVOZConnectionManager  a send queue and four embedded sub-managers (conduit channels,
//                           events, auto-update, lists) that every received packet passes;
//   DAVOZNetworkConnection  a keep-alive "PING" after a second of silence;
//   DAVOZNetworkClient      owns a reconnecting TCP conduit and runs the client handshake
//                           "DAVOZ_ICC", "DAVOZ_CCR", then "DAVOZ_SCR" (move to the port the
//                           server names) or "DAVOZ_RDY".
// Nothing runs by itself: the owner calls ReceivePacket in its own loop. Every operation holds
// the object's lock; the sub-managers are entered with it held (this lock first, then theirs).
#pragma once

#include "DAVOZAutoUpdate.h"
#include "DAVOZConduitManager.h"
#include "DAVOZConnection.h"
#include "DAVOZEvent.h"
#include "StreamConduit.h"
#include "Variable.h"

#include <cstdint>

namespace davoz {

constexpr uint16_t DAVOZ_DEFAULT_PORT = 28999;
constexpr int32_t DAVOZ_PING_INTERVAL_MS = 1000;

class DAVOZConnectionManager : public DAVOZConnection {
public:
    class AutoUpdateRequest : public NamedObject {
    public:
        AutoUpdateRequest(const char* name, float rate) : NamedObject(name), rate(rate) {}
        float rate;
    };

    explicit DAVOZConnectionManager(DataConduit* conduit);
    DAVOZConnectionManager(const char* name, DataConduit* conduit);
    // Deletes the remembered requests and the queued packets; the published lists stay with
    // their owners (unpublish them, or keep them alive, while this manager exists).
    ~DAVOZConnectionManager() override;

    // Receives one packet and passes it through the enabled sub-managers (each also offers one
    // of its queued packets); the packet when none of them consumed it, else null.
    const DAVOZPacketRecord* ReceivePacket() override;

    virtual void DisableAutoUpdate();
    virtual void EnableAutoUpdate();
    virtual void DisableEvents();
    virtual void EnableEvents();
    virtual void DisableLists();
    virtual void EnableLists();
    virtual void DisableConduits();
    virtual void EnableConduits();
    virtual VariableList* GetVariableList();
    // The list the peer may read, subscribe to and write (not owned).
    virtual void SetVariableList(VariableList* list);
    virtual bool GetForwardAllEvents();
    virtual void SetForwardAllEvents(bool flag);
    virtual DoubleLinkedList* GetEventQueue();
    // Received events are appended to this list (not owned; the owner deletes the events).
    virtual void SetEventQueue(DoubleLinkedList* queue);
    // Lists received from the peer.
    virtual VariableList* FindList(const char* name);
    virtual int32_t GetListCount();
    virtual VariableList* GetList(int32_t index);
    virtual bool PublishList(VariableList* list);
    virtual bool PublishListOnce(VariableList* list);
    virtual bool UnpublishList(VariableList* list);
    virtual bool UnpublishListKeepActions(VariableList* list);
    virtual bool RepublishLists();
    virtual DAVOZConduitConnection* OpenChannel(const char* name);
    virtual bool CloseChannel(DAVOZConduitConnection* channel);
    virtual DAVOZConduitConnection* AcceptChannel();
    virtual DoubleLinkedList* GetChannels();
    // ReceivePacket and a copy of the packet (owned by the caller), or null.
    virtual DAVOZPacket* ReceiveDAVOZPacket();
    // Appends to the send queue; the manager deletes the packet once sent. False for null.
    virtual bool QueuePacket(DAVOZPacket* packet);
    // Remembers the request (keeping the higher rate) and queues a "^VAR".
    virtual bool RequestAutoUpdate(const char* name, float rateHz);
    virtual bool RenewAutoUpdates();
    virtual bool RequestEvents(int32_t id);
    virtual bool SendEvent(DAVOZEvent* event);
    virtual bool SendEventArguments(uint16_t id, DAVOZEventArgumentList* arguments);
    virtual bool RequestValue(const char* name);
    // The connection's sent and received counters still equal those at the start of the last
    // ReceivePacket.
    virtual bool IsQuiet();
    virtual int32_t GetPendingCount();

    DAVOZEventManager* GetEventManager() { return &events_; }
    DAVOZAutoUpdateAction* GetAutoUpdateAction() { return &autoUpdate_; }
    DAVOZListManager* GetListManager() { return &lists_; }
    DAVOZConduitManager* GetConduitManager() { return &conduits_; }
    NamedObjectList* GetAutoUpdateRequests() { return &requests_; }

private:
    bool autoUpdateEnabled_ = true;
    bool eventsEnabled_ = true;
    bool listsEnabled_ = true;
    bool conduitsEnabled_ = true;
    VariableList* variables_ = nullptr;
    DAVOZAutoUpdateAction autoUpdate_;
    NamedObjectList requests_;
    DAVOZListManager lists_;
    NamedObjectList published_;
    DAVOZEventManager events_;
    DAVOZConduitManager conduits_;
    DAVOZPacketList sendQueue_;
    DAVOZConnectionStatistics snapshot_{0, 0, 0};
    bool quiet_ = true;
    int32_t pendingTotal_ = 0;
};

class DAVOZNetworkConnection : public DAVOZConnectionManager {
public:
    // Ack mode 1: everything is sent unacknowledged unless a caller passes mode 0.
    DAVOZNetworkConnection(const char* name, DataConduit* conduit);

    // A delivered packet marks activity; after the ping interval without any, "PING" (mode 1).
    const DAVOZPacketRecord* ReceivePacket() override;
    bool SendPacket(const char* name, int32_t type, const void* data, uint16_t size, int32_t mode) override;
    // The conduit's connection test; a conduit that is not a socket counts as connected.
    virtual bool IsConnected();
    virtual StreamConduit* GetStreamConduit();
    virtual uint16_t GetPort();
    virtual float GetPingInterval();  // seconds
    // Whole milliseconds; 0 or less (or not finite) turns "PING" off.
    virtual void SetPingInterval(float seconds);

protected:
    int64_t lastActivityMs_;
    int32_t pingIntervalMs_ = DAVOZ_PING_INTERVAL_MS;
};

// How long a client being closed may take to write its last frame (see SpeakBeforeClose).
constexpr int DAVOZ_CLOSE_SPEAK_MS = 250;

class DAVOZNetworkClient : public DAVOZNetworkConnection {
public:
    DAVOZNetworkClient(const char* name, const char* host, uint16_t port);
    DAVOZNetworkClient(const char* host, uint16_t port);
    ~DAVOZNetworkClient() override;  // resets, closes and deletes its conduit

    // Connection state cleared, the conduit closed, CCR-sent cleared.
    bool Reset() override;
    // Runs the handshake until ready; "DAVOZ_SCR" and "DAVOZ_RDY" are taken here.
    const DAVOZPacketRecord* ReceivePacket() override;
    virtual bool IsReady();
    uint16_t GetPort() override;
    virtual void SetPort(uint16_t port);
    virtual bool Connect(const char* host, uint16_t port);
    virtual bool Connect(const char* host);

private:
    void HandshakeStep();
    // Before a connected stream is closed: its pending frame is written and, when this client
    // has not yet opened the handshake, "DAVOZ_ICC" follows it, each within
    // DAVOZ_CLOSE_SPEAK_MS. A server sees every connection speak before it goes, however soon
    // after it was made the client is let go (the stream connects as the client is made, the
    // handshake starts at its first ReceivePacket). Lock held.
    void SpeakBeforeClose();
    void HandleServerResponse(const DAVOZPacketRecord* record);

    bool iccSent_ = false;
    uint16_t port_ = DAVOZ_DEFAULT_PORT;
    bool ccrSent_ = false;
    bool ready_ = false;
    bool wasConnected_ = false;
    // The conduit was connected at the last look, and it has to announce "INIT" once it is
    // connected again (see ReceivePacket).
    bool linkUp_ = false;
    bool announceOnReconnect_ = false;
    PersistentStreamConduit* stream_;
};

// One conduit channel: a connection manager over its own DAVOZConduit.
class DAVOZConduitConnection : public DAVOZConnectionManager {
public:
    explicit DAVOZConduitConnection(const char* name);
    ~DAVOZConduitConnection() override;  // deletes its conduit

    // Takes the parent's lock first (see DAVOZConduitManager.h).
    const DAVOZPacketRecord* ReceivePacket() override;
    bool Reset() override;  // also closes the conduit
    virtual uint16_t GetChannel();
    virtual void SetChannel(uint16_t number);
    virtual DAVOZConduit* GetChannelConduit();
    virtual DAVOZConnectionManager* GetParent();
    virtual void SetParent(DAVOZConnectionManager* parent);
    // Opens the conduit, sets ack mode 1 and attaches it (the channel's first frame is "INIT").
    virtual bool Start();
    virtual int32_t GetSendWindow();
    virtual void SetSendWindow(int32_t credit);
    virtual bool Deliver(const DAVOZPacketRecord* record);

private:
    DAVOZConduit* conduit_;
};

}  // namespace davoz
