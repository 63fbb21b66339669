// Conduit channels: numbered virtual DAVOZ connections inside one DAVOZ connection. Each channel
// is a DAVOZConduitConnection (a connection manager) whose byte stream is a DAVOZConduit: the
// conduit packs the channel's stuffed frames into "#HCDATA" packets on the parent connection and
// unpacks those addressed to its channel, with a credit scheme ("#HCRTS") for flow control.
//
// Packets (numbers 16-bit, low byte first):
//   "#HCOPEN", "#HCOPENACK", "#HCOPENNAK", "#HCCLOSE", "#HCCLOSEACK"  type 1: channel
//   "#HCCHANNAME"  type 0: channel, channel name and NUL
//   "#HCRTS"       type 0: channel, credit in bytes
//   "#HCDATA"      type 0: channel, up to 164 bytes of the channel's stream
//
// Locks: the manager runs inside the parent connection manager's ReceivePacket under the
// parent's lock; a channel's ReceivePacket takes the parent's lock before its own, so the order
// is always parent, conduit manager, channel, conduit.
#pragma once

#include "DAVOZConnection.h"
#include "DataConduit.h"

#include <cstdint>
#include <vector>

namespace davoz {

class DAVOZConnectionManager;
class DAVOZConduitConnection;

constexpr int DAVOZ_CHANNEL_DATA = 164;
constexpr int DAVOZ_CHANNEL_BUFFER_STEP = 1024;
constexpr int DAVOZ_CHANNEL_BUFFER_MAX = 16384;
constexpr int32_t DAVOZ_CHANNEL_FLUSH_MS = 1;
// Channels open or pending at once; an open request beyond it is rejected like a number in use,
// so a peer cannot make this side allocate without bound.
constexpr int DAVOZ_MAX_CHANNELS = 256;

class DAVOZConduit : public DataConduit {
public:
    DAVOZConduit(DAVOZConnectionManager* parent, uint16_t channel);
    ~DAVOZConduit() override;

    // Stores the text and empties the receive buffer and the data area; true.
    bool Open(const char* address) override;
    bool Close() override;  // true, nothing else
    // Hands out held bytes; once the peer's credit is used up, grants 16384 bytes again.
    int Read(void* buffer, int length) override;
    // Takes at most the free data area and the send window; nothing without parent.
    int Write(const void* bytes, int length) override;
    virtual DAVOZConnectionManager* GetParent();
    // On a change the queued credit packets are dropped; a new parent is granted 16384 bytes.
    virtual void SetParent(DAVOZConnectionManager* parent);
    virtual uint16_t GetChannel();
    virtual void SetChannel(uint16_t channel);
    virtual int32_t GetFlushDelay();
    virtual void SetFlushDelay(int32_t ms);
    virtual int32_t GetSendWindow();  // credit minus bytes sent
    virtual void SetSendWindow(int32_t credit);
    virtual int32_t GetReceiveRoom();  // granted minus read, at least 0
    virtual void GrantWindow(int32_t bytes);
    // Takes an "#HCDATA" of this channel (true); pumps in any case.
    virtual bool HandleData(const DAVOZPacketRecord* record);
    virtual void AppendReceived(const uint8_t* bytes, int length);
    virtual void Pump();
    int GetHeld();

private:
    uint16_t channel_;
    DAVOZConnectionManager* parent_ = nullptr;
    DAVOZPacketList outgoing_;
    std::vector<uint8_t> receive_;
    int held_ = 0;
    int32_t readSinceGrant_ = 0;
    int32_t granted_ = 0;
    int32_t sendCredit_ = 0;
    int32_t sentAgainstCredit_ = 0;
    uint8_t data_[2 + DAVOZ_CHANNEL_DATA] = {};
    int dataHeld_ = 0;
    int64_t flushDeadlineMs_ = 0;
    int32_t flushDelayMs_ = DAVOZ_CHANNEL_FLUSH_MS;
};

class DAVOZConduitManager : public LinkableObject {
public:
    explicit DAVOZConduitManager(DAVOZConnectionManager* connection);
    ~DAVOZConduitManager() override;  // deletes the open and pending channels

    virtual DAVOZConnectionManager* GetConnection();
    virtual void SetConnection(DAVOZConnectionManager* connection);
    // A new pending channel (named "untitled" without name) and an "#HCOPEN"; null without
    // connection or when no number is free.
    virtual DAVOZConduitConnection* OpenChannel(const char* name);
    virtual bool CloseChannel(DAVOZConduitConnection* channel);
    // The oldest newly opened channel (either side's) not yet taken, or null. The channel stays
    // the manager's: it is deleted when either side closes it.
    virtual DAVOZConduitConnection* AcceptChannel();
    virtual DoubleLinkedList* GetChannels();
    virtual bool IsIdle();
    virtual int32_t GetQueuedCount();
    virtual bool HandlePacket(const DAVOZPacketRecord* record);
    static uint16_t GetChannelNumber(const DAVOZPacketRecord* record);
    static uint16_t GetSecondNumber(const DAVOZPacketRecord* record);
    virtual void RemoveChannel(uint16_t number);
    virtual bool SetChannelName(uint16_t number, const char* name);
    virtual DAVOZConduitConnection* CreateChannel(uint16_t number);
    virtual void ChannelAccepted(uint16_t number);
    virtual void ChannelRejected(uint16_t number);
    virtual bool DeliverData(uint16_t number, int32_t credit);
    virtual void FlushOne();
    static DAVOZConduitConnection* FindChannel(DoubleLinkedList* list, uint16_t number);
    virtual void SendChannelName(uint16_t number);

private:
    void QueueNumber(const char* name, uint16_t number, uint16_t channel);

    DAVOZConnectionManager* connection_;
    DoubleLinkedList open_;
    int32_t roundRobin_ = -1;
    DoubleLinkedList accepted_;
    uint16_t nextNumber_ = 1;
    DoubleLinkedList pending_;
    DAVOZPacketList sendQueue_;
};

}  // namespace davoz
