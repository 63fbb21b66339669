// DAVOZConnection carries DAVOZ packets over a byte-stream conduit. It frames, checksums and
// stuffs outgoing packets; finds, checks and unstuffs incoming frames; numbers acknowledged
// packets and answers them with "hcr" acknowledgements; retransmits unacknowledged frames; and
// resynchronises after garbage. It never waits for data: each call reads what the conduit has,
// writes what the conduit accepts and returns. No allocation on the frame path: three inline
// buffers hold the pending acknowledgement, the received bytes and the pending frame.
//
// Sequence numbers: 0 marks an acknowledgement; 1 a packet that is neither acknowledged nor
// checked for repetition; 8..255 a packet that the receiver acknowledges and delivers once. The
// sender's number advances (255 -> 8) only when the acknowledgement for it arrives.
//
// Diagnostics ("DAVOZConnection (%p): ...") go to the library's diagnostic sink (standard error).
#pragma once

#include "DAVOZFrame.h"
#include "DAVOZPacket.h"
#include "DataConduit.h"
#include "DoubleLinkedList.h"

#include <cstdint>

namespace davoz {

// Send modes.
constexpr int32_t DAVOZ_MODE_ACKNOWLEDGED = 0;    // kept and retransmitted until its "hcr" arrives
constexpr int32_t DAVOZ_MODE_UNACKNOWLEDGED = 1;  // any value other than 0 and 2 does the same
constexpr int32_t DAVOZ_MODE_DEFAULT = 2;         // the connection's ack mode

constexpr int32_t DAVOZ_DEFAULT_RETRY_MS = 500;
constexpr int DAVOZ_ACK_BUFFER = 17;

struct DAVOZConnectionStatistics {
    uint32_t packetsSent;
    uint32_t packetsReceived;
    uint32_t retransmissions;
};

class DAVOZConnection : public NamedObject {
public:
    // Named "DAVOZ-Untitled". With a conduit, "INIT" goes out at once (mode 2).
    explicit DAVOZConnection(DataConduit* conduit);
    DAVOZConnection(const char* name, DataConduit* conduit);
    // Releases only the name; the conduit belongs to the caller.
    ~DAVOZConnection() override;

    // Stores the conduit and announces the connection with "INIT" (mode 2); a null conduit
    // changes nothing. Returns whether a conduit was given.
    virtual bool Attach(DataConduit* conduit);
    // Back to the freshly cleared state; the conduit and the ack mode stay. True.
    virtual bool Reset();
    virtual int32_t GetAckMode();
    virtual void SetAckMode(int32_t mode);
    // The next delivered packet, or null. The record (name and value point into the receive
    // buffer; a value is always followed by a NUL) stays valid until the next ReceivePacket on
    // this connection; keep a copy with DAVOZPacket(record). Value bytes are as on the wire.
    virtual const DAVOZPacketRecord* ReceivePacket();
    // True when the packet was framed and queued for writing; false while a frame is pending or
    // when the frame would be too long (nothing is then pending).
    virtual bool SendPacket(const char* name, int32_t type, const void* data, uint16_t size, int32_t mode);
    // SendPacket with the record's fields; false for a null record.
    virtual bool SendPacketRecord(const DAVOZPacketRecord* record, int32_t mode);
    virtual DataConduit* GetConduit();
    virtual void SetConduit(DataConduit* conduit);
    virtual int32_t GetRetryInterval();
    // Values of 0 or less select 500 ms.
    virtual void SetRetryInterval(int32_t ms);
    // A copy of the counters taken under the connection's lock.
    virtual DAVOZConnectionStatistics GetStatistics();

    // The sequence number the next acknowledged packet will carry, and whether a frame waits
    // to be written or acknowledged.
    uint16_t GetSequenceNumber();
    bool HasPendingFrame();
    // Forgets the received bytes that have not made a packet yet (a datagram reader calls it
    // once a datagram has been read whole, so its garbage cannot swallow the next one's frame).
    void DropHeldInput();

protected:
    // Writes what is pending (acknowledgement first, never into the middle of a frame) and runs
    // the retransmission clock. Called with the lock held.
    void Pump();
    void ClearState();
    // Whether bytes of a frame (or of an acknowledgement) are still to be written; a frame
    // written whole and waiting for its acknowledgement does not count.
    bool HasUnwrittenBytes() const;

private:
    bool SendLocked(const char* name, int32_t type, const void* data, uint16_t size, int32_t mode);
    // One parse step over the held bytes; the current record when a packet is delivered.
    bool ParseOne();

    DataConduit* conduit_ = nullptr;

    uint8_t* ackBuffer_;
    int ackCapacity_;
    int ackLength_ = 0;
    int ackWritten_ = 0;

    uint8_t* receiveBuffer_;
    int receiveCapacity_;
    int receiveHeld_ = 0;
    int receiveConsumed_ = 0;

    int32_t ackMode_ = DAVOZ_MODE_ACKNOWLEDGED;

    uint8_t* sendBuffer_;
    int sendCapacity_;
    int sendLength_ = 0;
    uint16_t sequence_ = DAVOZ_SEQUENCE_FIRST;
    int sendWritten_ = 0;
    int32_t noRetry_ = 0;

    int32_t retryIntervalMs_ = DAVOZ_DEFAULT_RETRY_MS;
    int64_t retransmitMarkMs_ = 0;
    uint16_t lastReceivedSequence_ = 0;
    DAVOZConnectionStatistics statistics_{0, 0, 0};
    DAVOZPacketRecord current_{nullptr, 0, nullptr, 0};

    uint8_t ackArea_[DAVOZ_ACK_BUFFER];
    uint8_t receiveArea_[DAVOZ_MAX_FRAME];
    uint8_t sendArea_[DAVOZ_MAX_FRAME];
};

// A list of packets. Destroying it removes each packet and deletes those in no other list.
class DAVOZPacketList : public DoubleLinkedList {
public:
    explicit DAVOZPacketList(const char* name = nullptr) : DoubleLinkedList(name) {}
    ~DAVOZPacketList() override;

    DAVOZPacket* GetAt(int32_t index) override;
    // The first packet whose name equals `name` ignoring case; null for a null name.
    virtual DAVOZPacket* Find(const char* name);
};

// Offers the first packet of `queue` to the connection (mode 2); removes it, and deletes it when it
// is in no other list, once accepted. A packet whose frame could never be built (name and value
// too long) is dropped the same way with a diagnostic line, so that it cannot block the packets
// behind it. True when the first packet left the queue. Called with no lock that the
// connection's callers could hold in the other order (the connection's lock comes first).
bool flushOneDAVOZPacket(DAVOZConnection* connection, DAVOZPacketList* queue);

}  // namespace davoz
