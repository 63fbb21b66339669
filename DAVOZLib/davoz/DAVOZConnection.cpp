/*
 * Exchanges framed packets over a byte stream, with numbering, acknowledgement and retransmission.
 * One outgoing frame is held at a time: SendLocked builds it in sendBuffer_, Pump writes it as the
 * stream accepts bytes, and a frame to be acknowledged stays there until ParseOne sees its number
 * come back. ReceivePacket reads bytes, parses at most one frame and then pumps, so even a side
 * that only sends has to keep calling it to take in acknowledgements. The list code at the end
 * queues packets and passes on the first one when the send slot is free.
 */
#include "DAVOZConnection.h"

#include "DAVOZBytes.h"
#include "DAVOZRuntime.h"

#include <cstring>
#include <strings.h>

namespace davoz {

DAVOZConnection::DAVOZConnection(DataConduit* conduit) : DAVOZConnection("DAVOZ-Untitled", conduit) {}

DAVOZConnection::DAVOZConnection(const char* name, DataConduit* conduit) : NamedObject(name) {
    // ClearState points the buffers at their areas, so it has to run before "INIT" is built.
    // Without a conduit nothing is sent here; Attach sends "INIT" later.
    ClearState();
    conduit_ = conduit;
    if (conduit_ != nullptr) SendLocked("INIT", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_DEFAULT);
}

DAVOZConnection::~DAVOZConnection() = default;

// Drops the frame, acknowledgement and input in progress and restarts the numbering. Conduit,
// acknowledgement mode and retry interval are not touched, so they survive a Reset.
void DAVOZConnection::ClearState() {
    statistics_ = DAVOZConnectionStatistics{0, 0, 0};
    ackBuffer_ = ackArea_;
    ackCapacity_ = DAVOZ_ACK_BUFFER;
    ackLength_ = ackWritten_ = 0;
    receiveBuffer_ = receiveArea_;
    receiveCapacity_ = DAVOZ_MAX_FRAME;
    receiveHeld_ = receiveConsumed_ = 0;
    sendBuffer_ = sendArea_;
    sendCapacity_ = DAVOZ_MAX_FRAME;
    sendLength_ = sendWritten_ = 0;
    sequence_ = DAVOZ_SEQUENCE_FIRST;
    noRetry_ = 0;
    lastReceivedSequence_ = 0;
    retransmitMarkMs_ = 0;
    current_ = DAVOZPacketRecord{nullptr, 0, nullptr, 0};
}

bool DAVOZConnection::Attach(DataConduit* conduit) {
    LinkableLock hold(this);
    if (conduit == nullptr) return false;
    conduit_ = conduit;
    SendLocked("INIT", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_DEFAULT);
    return true;
}

bool DAVOZConnection::Reset() {
    LinkableLock hold(this);
    ClearState();
    return true;
}

int32_t DAVOZConnection::GetAckMode() {
    LinkableLock hold(this);
    return ackMode_;
}

void DAVOZConnection::SetAckMode(int32_t mode) {
    LinkableLock hold(this);
    ackMode_ = mode;
}

DataConduit* DAVOZConnection::GetConduit() {
    LinkableLock hold(this);
    return conduit_;
}

// Unlike Attach, this sends no "INIT" and accepts null, with which Pump and ReceivePacket do
// nothing.
void DAVOZConnection::SetConduit(DataConduit* conduit) {
    LinkableLock hold(this);
    conduit_ = conduit;
}

int32_t DAVOZConnection::GetRetryInterval() {
    LinkableLock hold(this);
    return retryIntervalMs_;
}

void DAVOZConnection::SetRetryInterval(int32_t ms) {
    LinkableLock hold(this);
    retryIntervalMs_ = ms > 0 ? ms : DAVOZ_DEFAULT_RETRY_MS;
}

DAVOZConnectionStatistics DAVOZConnection::GetStatistics() {
    LinkableLock hold(this);
    return statistics_;
}

uint16_t DAVOZConnection::GetSequenceNumber() {
    LinkableLock hold(this);
    return sequence_;
}

void DAVOZConnection::DropHeldInput() {
    LinkableLock hold(this);
    receiveHeld_ = receiveConsumed_ = 0;
}

// Stays true while a fully written frame waits for its acknowledgement; HasUnwrittenBytes does not
// count that wait.
bool DAVOZConnection::HasPendingFrame() {
    LinkableLock hold(this);
    return sendLength_ != 0;
}

bool DAVOZConnection::SendPacket(const char* name, int32_t type, const void* data, uint16_t size, int32_t mode) {
    LinkableLock hold(this);
    return SendLocked(name, type, data, size, mode);
}

bool DAVOZConnection::SendPacketRecord(const DAVOZPacketRecord* record, int32_t mode) {
    if (record == nullptr) return false;
    LinkableLock hold(this);
    return SendLocked(record->name, record->type, record->data, record->size, mode);
}

bool DAVOZConnection::SendLocked(const char* name, int32_t type, const void* data, uint16_t size, int32_t mode) {
    bool queued = false;
    // While the single send slot is occupied the new packet is not taken and the result is false.
    // Pump still runs, so a caller that keeps retrying also moves the old frame along.
    if (sendLength_ == 0) {
        sendWritten_ = 0;
        const int32_t resolved = mode == DAVOZ_MODE_DEFAULT ? ackMode_ : mode;
        // sequence_ is used but not advanced here. ParseOne advances it when the acknowledgement
        // arrives, so a retransmission carries the same number and the peer can recognise the
        // repeat.
        const uint16_t sequence = resolved != DAVOZ_MODE_ACKNOWLEDGED ? DAVOZ_SEQUENCE_UNACKNOWLEDGED : sequence_;
        const int length = buildDAVOZFrame(sendBuffer_, sendCapacity_, sequence, name, type, data, size);
        if (length > 0) {
            sendLength_ = length;
            if (name != nullptr && ::strcasecmp(name, "#FOPEN") == 0) {
                davozDiagnostic("DAVOZConnection: SendPacket: Sent #FOPEN packet.\n");
            }
            ++statistics_.packetsSent;
            noRetry_ = resolved;
            // The retry interval runs from the first transmission of this frame.
            retransmitMarkMs_ = getDAVOZMonotonicMs();
            queued = true;
        }
    }
    Pump();
    return queued;
}

void DAVOZConnection::Pump() {
    if (conduit_ == nullptr) return;
    // An acknowledgement may go out only between frames, as its bytes would otherwise land in the
    // middle of one. For the same reason a partly written acknowledgement returns below before the
    // frame gets a turn.
    const bool frameBetweenWrites = sendWritten_ == 0 || sendWritten_ == sendLength_;
    if (ackLength_ > 0 && frameBetweenWrites) {
        const int n = conduit_->Write(ackBuffer_ + ackWritten_, ackLength_ - ackWritten_);
        if (n > 0) ackWritten_ += n;
        if (ackWritten_ < ackLength_) return;
        ackLength_ = ackWritten_ = 0;
    }
    if (sendLength_ > 0 && sendWritten_ < sendLength_) {
        const int n = conduit_->Write(sendBuffer_ + sendWritten_, sendLength_ - sendWritten_);
        if (n > 0) sendWritten_ += n;
    }
    if (sendLength_ > 0 && sendWritten_ == sendLength_) {
        // With noRetry_ set, the slot is free as soon as the last byte is written. Otherwise, once
        // the interval has passed, putting sendWritten_ back to 0 makes the next Pump write the
        // whole frame again.
        if (noRetry_ != 0) {
            sendLength_ = sendWritten_ = 0;
        } else {
            const int64_t now = getDAVOZMonotonicMs();
            // A clock that went back would make the elapsed time negative and hold up the retry,
            // so the wait is then measured from 0.
            if (now < retransmitMarkMs_) retransmitMarkMs_ = 0;
            if (now - retransmitMarkMs_ >= retryIntervalMs_) {
                ++statistics_.retransmissions;
                retransmitMarkMs_ = now;
                sendWritten_ = 0;
            }
        }
    }
}

bool DAVOZConnection::HasUnwrittenBytes() const {
    return ackLength_ > ackWritten_ || sendWritten_ < sendLength_;
}

const DAVOZPacketRecord* DAVOZConnection::ReceivePacket() {
    LinkableLock hold(this);
    if (conduit_ == nullptr) return nullptr;
    // The previous frame is removed only now, because the record returned for it may still point
    // into the buffer. Its name and value are therefore good only until the next call.
    if (receiveConsumed_ > 0) {
        std::memmove(receiveBuffer_, receiveBuffer_ + receiveConsumed_, static_cast<size_t>(receiveHeld_ - receiveConsumed_));
        receiveHeld_ -= receiveConsumed_;
        receiveConsumed_ = 0;
    }
    if (receiveHeld_ < receiveCapacity_) {
        const int n = conduit_->Read(receiveBuffer_ + receiveHeld_, receiveCapacity_ - receiveHeld_);
        // No more than the free space is counted, even if the conduit reports more, which keeps
        // receiveHeld_ within the buffer.
        if (n > 0) receiveHeld_ += n < receiveCapacity_ - receiveHeld_ ? n : receiveCapacity_ - receiveHeld_;
    }
    const bool delivered = receiveHeld_ >= DAVOZ_FRAME_OVERHEAD && ParseOne();
    Pump();
    return delivered ? &current_ : nullptr;
}

bool DAVOZConnection::ParseOne() {
    // The last argument is true when the buffer is full and no further bytes can be read to
    // complete the frame. An incomplete frame leaves receiveConsumed_ at 0, so its bytes stay and
    // the next call adds to them.
    const DAVOZFrameScan scan =
        scanDAVOZFrame(receiveBuffer_, static_cast<size_t>(receiveHeld_), receiveHeld_ >= receiveCapacity_);
    switch (scan.status) {
    case DAVOZ_FRAME_INCOMPLETE:
        return false;
    case DAVOZ_FRAME_BAD_SIZE:
        davozDiagnostic("DAVOZConnection (%p): Invalid packet size [%d <= %d].\n", static_cast<void*>(this),
                        scan.sizeField, DAVOZ_MAX_FRAME);
        break;
    case DAVOZ_FRAME_MISSING_END:
        davozDiagnostic("DAVOZConnection (%p): Missing packet end character.\n", static_cast<void*>(this));
        break;
    case DAVOZ_FRAME_BAD_CHECKSUM:
        davozDiagnostic("DAVOZConnection (%p): Invalid checksum.\n", static_cast<void*>(this));
        break;
    case DAVOZ_FRAME_OK: {
        DAVOZFrameFields fields{};
        // Set before unstuffing, so that a frame with a bad name is also removed by the next
        // ReceivePacket instead of being parsed again.
        receiveConsumed_ = scan.stuffedLength;
        if (!unstuffDAVOZFrame(receiveBuffer_, scan, &fields)) {
            // Well framed and summed, but the name does not end inside it: drop the frame.
            davozDiagnostic("DAVOZConnection (%p): Invalid packet name.\n", static_cast<void*>(this));
            return false;
        }
        // After "INIT" the peer's numbering may start over; without this its next numbered frame
        // could match the last one received and be taken for a duplicate.
        if (::strcasecmp(fields.name, "INIT") == 0) lastReceivedSequence_ = 0;
        current_ = DAVOZPacketRecord{fields.name, fields.type, fields.value, fields.valueSize};
        bool deliver = false;
        if (fields.sequence == DAVOZ_SEQUENCE_ACK) {
            uint16_t acknowledged = 0;
            // Only the current number frees the send slot; a late acknowledgement for an earlier
            // one is ignored. Acknowledgements are used up here and are not delivered to the
            // caller.
            if (std::strncmp(fields.name, "hcr", 3) == 0 &&
                readLE16(fields.value, fields.valueSize, 0, &acknowledged) && acknowledged == sequence_) {
                sendLength_ = sendWritten_ = 0;
                sequence_ = sequence_ >= DAVOZ_SEQUENCE_LAST ? DAVOZ_SEQUENCE_FIRST : static_cast<uint16_t>(sequence_ + 1);
            }
        } else if (fields.sequence < DAVOZ_SEQUENCE_FIRST) {
            deliver = true;
        } else if (fields.sequence <= DAVOZ_SEQUENCE_LAST) {
            // A repeated number is a retransmission: it is not delivered twice but is still
            // acknowledged, or the peer would go on repeating it.
            if (fields.sequence != lastReceivedSequence_) {
                deliver = true;
                lastReceivedSequence_ = fields.sequence;
            }
            // While an earlier acknowledgement is still being written, none is built for this
            // frame; a later repeat from the peer gets one.
            if (ackLength_ == 0) {
                uint8_t number[2];
                storeLE16(number, fields.sequence);
                ackLength_ = buildDAVOZFrame(ackBuffer_, ackCapacity_, DAVOZ_SEQUENCE_ACK, "hcr", DAVOZ_TYPE_INT,
                                             number, sizeof number);
                ackWritten_ = 0;
            }
        }
        // Sequence numbers above 255 are never sent; such a frame is dropped unanswered.
        if (deliver) ++statistics_.packetsReceived;
        return deliver;
    }
    default:
        break;
    }
    davozDiagnostic("DAVOZConnection (%p): Resyncing...\n", static_cast<void*>(this));
    // These bytes are dropped at the start of the next ReceivePacket, and parsing resumes with
    // what follows them.
    receiveConsumed_ = static_cast<int>(davozResyncLength(receiveBuffer_, static_cast<size_t>(receiveHeld_)));
    return false;
}

// ---- DAVOZPacketList ----------------------------------------------------------------------

DAVOZPacketList::~DAVOZPacketList() { RemoveAndDeleteAll(); }

DAVOZPacket* DAVOZPacketList::GetAt(int32_t index) {
    return dynamic_cast<DAVOZPacket*>(DoubleLinkedList::GetAt(index));
}

DAVOZPacket* DAVOZPacketList::Find(const char* name) {
    if (name == nullptr) return nullptr;
    LinkableLock hold(this);
    const int32_t count = GetCount();
    for (int32_t i = 0; i < count; ++i) {
        DAVOZPacket* packet = GetAt(i);
        if (packet != nullptr && compareDAVOZNames(packet->GetName(), name) == 0) return packet;
    }
    return nullptr;
}

bool flushOneDAVOZPacket(DAVOZConnection* connection, DAVOZPacketList* queue) {
    if (connection == nullptr || queue == nullptr) return false;
    LinkableLock hold(queue);
    DAVOZPacket* first = queue->GetAt(0);
    if (first == nullptr) return false;
    const DAVOZPacketRecord* record = first->GetRecord();
    const size_t nameLength = record->name != nullptr ? std::strlen(record->name) : 0;
    // Name, value and frame overhead together must fit the limit. A longer packet is removed and
    // the result is true, as it would otherwise block the queue for good. A packet the connection
    // refuses stays first, so the order is kept.
    const bool fits = nameLength + record->size + DAVOZ_FRAME_OVERHEAD <= static_cast<size_t>(DAVOZ_MAX_SENT_TOTAL);
    if (fits && !connection->SendPacketRecord(record, DAVOZ_MODE_DEFAULT)) return false;
    if (!fits) {
        davozDiagnostic("DAVOZConnection (%p): Dropped packet %s, too long to send (%u value bytes).\n",
                        static_cast<void*>(connection), record->name != nullptr ? record->name : "",
                        static_cast<unsigned>(record->size));
    }
    queue->Remove(first);
    // A packet that is still a member of another list must outlive this queue, so it is deleted
    // only when no list holds it.
    if (first->GetMembershipCount() == 0) delete first;
    return true;
}

}  // namespace davoz
