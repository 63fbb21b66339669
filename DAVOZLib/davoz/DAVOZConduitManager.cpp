/*
 * Runs many numbered byte streams over one connection and negotiates their opening, naming and
 * closing. A channel starts in pending_, moves to open_ once its open request is acknowledged, and
 * is also listed in accepted_ until a caller takes it. Each HandlePacket call sends at most one
 * queued control packet, gives the open channels a turn, then acts on a control packet that no
 * channel took. Underneath, Write gathers bytes in data_ for Pump to pass to the parent, and
 * received bytes wait in receive_ for Read. HandlePacket has to be called regularly, with a null
 * record when nothing arrived, or queued packets stay put.
 */
#include "DAVOZConduitManager.h"

#include "DAVOZBytes.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZRuntime.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace davoz {

// ---- DAVOZConduit -------------------------------------------------------------------------

DAVOZConduit::DAVOZConduit(DAVOZConnectionManager* parent, uint16_t channel)
    : channel_(channel), outgoing_("credits"), receive_(DAVOZ_CHANNEL_BUFFER_STEP) {
    // SetChannel writes the number into the first two bytes of data_, the header of each "#HCDATA"
    // packet. With a null parent SetParent returns at once, since parent_ is already null, so no
    // credit is granted until a real parent is set.
    SetChannel(channel);
    SetParent(parent);
}

DAVOZConduit::~DAVOZConduit() = default;

bool DAVOZConduit::Open(const char* address) {
    LinkableLock hold(this);
    // Only the two byte counts are cleared; parent, channel number, credit counters and queued
    // credit packets stay as they were.
    StoreAddress(address);
    held_ = 0;
    dataHeld_ = 0;
    return true;
}

bool DAVOZConduit::Close() { return true; }

DAVOZConnectionManager* DAVOZConduit::GetParent() {
    LinkableLock hold(this);
    return parent_;
}

void DAVOZConduit::SetParent(DAVOZConnectionManager* parent) {
    LinkableLock hold(this);
    // Setting the same parent again must not queue a second grant. On a change, parent_ is set
    // before GrantWindow, which grants 0 and queues nothing while parent_ is null.
    if (parent == parent_) return;
    outgoing_.RemoveAndDeleteAll();
    parent_ = parent;
    GrantWindow(DAVOZ_CHANNEL_BUFFER_MAX);
}

uint16_t DAVOZConduit::GetChannel() {
    LinkableLock hold(this);
    return channel_;
}

void DAVOZConduit::SetChannel(uint16_t channel) {
    LinkableLock hold(this);
    // channel_ and the header in data_ change together: HandleData filters on the first and Pump
    // sends the second.
    channel_ = channel;
    storeLE16(data_, channel);
}

int32_t DAVOZConduit::GetFlushDelay() {
    LinkableLock hold(this);
    return flushDelayMs_;
}

void DAVOZConduit::SetFlushDelay(int32_t ms) {
    LinkableLock hold(this);
    flushDelayMs_ = ms < 0 ? 0 : ms;
}

int32_t DAVOZConduit::GetSendWindow() {
    LinkableLock hold(this);
    return sendCredit_ - sentAgainstCredit_;
}

void DAVOZConduit::SetSendWindow(int32_t credit) {
    LinkableLock hold(this);
    // New credit replaces what was left rather than adding to it: with 100 bytes left, a credit of
    // 16384 makes the window 16384, not 16484.
    sendCredit_ = credit;
    sentAgainstCredit_ = 0;
}

int32_t DAVOZConduit::GetReceiveRoom() {
    LinkableLock hold(this);
    return std::max(0, granted_ - readSinceGrant_);
}

int DAVOZConduit::GetHeld() {
    LinkableLock hold(this);
    return held_;
}

void DAVOZConduit::GrantWindow(int32_t bytes) {
    LinkableLock hold(this);
    readSinceGrant_ = 0;
    if (parent_ == nullptr) {
        granted_ = 0;
        return;
    }
    // The value is the channel and then the credit, two bytes each: channel 5 with 16384 bytes
    // goes out as 05 00 00 40. The packet waits in outgoing_ until a Pump hands it to the parent.
    granted_ = bytes;
    uint8_t credit[4];
    storeLE16(credit, channel_);
    storeLE16(credit + 2, static_cast<uint16_t>(bytes));
    outgoing_.Append(new DAVOZPacket("#HCRTS", DAVOZ_TYPE_NONE, credit, sizeof credit));
}

int DAVOZConduit::Write(const void* bytes, int length) {
    LinkableLock hold(this);
    if (parent_ == nullptr || bytes == nullptr || length <= 0) return 0;
    // Both the free data area and the remaining credit limit n. With 160 bytes held, 100 bytes of
    // credit and a length of 10, n is 4, and the caller has to offer the other 6 again.
    int n = std::min(length, DAVOZ_CHANNEL_DATA - dataHeld_);
    n = std::min(n, std::max(0, sendCredit_ - sentAgainstCredit_));
    if (n > 0) {
        // The deadline is set only when the data area was empty, so a steady trickle of small
        // writes cannot keep putting the send off.
        if (dataHeld_ == 0) flushDeadlineMs_ = getDAVOZMonotonicMs() + flushDelayMs_;
        std::memcpy(data_ + 2 + dataHeld_, bytes, static_cast<size_t>(n));
        dataHeld_ += n;
        sentAgainstCredit_ += n;
    }
    Pump();
    return n;
}

void DAVOZConduit::Pump() {
    LinkableLock hold(this);
    if (parent_ == nullptr) return;
    // Credit goes before data, and one call sends at most one packet: while a credit packet is
    // queued, data waits for a later Pump. A refused packet stays first in the list and is tried
    // again.
    if (DAVOZPacket* credit = outgoing_.GetAt(0)) {
        if (parent_->SendPacketRecord(credit->GetRecord(), DAVOZ_MODE_DEFAULT)) {
            outgoing_.Remove(credit);
            delete credit;
        }
        return;
    }
    if (dataHeld_ == 0) return;
    // A full data area is sent at once; a partial one waits for the deadline so that small writes
    // can share a packet. With a delay of 1 and a first write at 1000, Pump holds back at 1000 and
    // sends at 1001; a clock reading of 500 moves the deadline to 500 and sends immediately.
    if (dataHeld_ < DAVOZ_CHANNEL_DATA) {
        const int64_t now = getDAVOZMonotonicMs();
        if (now < flushDeadlineMs_ - flushDelayMs_) flushDeadlineMs_ = now;  // the clock went back
        if (now < flushDeadlineMs_) return;
    }
    // dataHeld_ is cleared only when the parent takes the packet, so a refusal loses nothing.
    if (parent_->SendPacket("#HCDATA", DAVOZ_TYPE_NONE, data_, static_cast<uint16_t>(2 + dataHeld_),
                            DAVOZ_MODE_DEFAULT)) {
        dataHeld_ = 0;
    }
}

bool DAVOZConduit::HandleData(const DAVOZPacketRecord* record) {
    LinkableLock hold(this);
    bool taken = false;
    uint16_t channel = 0;
    // readLE16 succeeds only with at least 2 bytes, so size - 2 below cannot be negative. A null
    // record takes nothing but still reaches Pump, so outgoing bytes move even when nothing
    // arrives.
    if (record != nullptr && record->name != nullptr && ::strcasecmp(record->name, "#HCDATA") == 0 &&
        readLE16(record->data, record->data != nullptr ? record->size : 0, 0, &channel) && channel == channel_) {
        AppendReceived(record->data + 2, record->size - 2);
        taken = true;
    }
    Pump();
    return taken;
}

void DAVOZConduit::AppendReceived(const uint8_t* bytes, int length) {
    LinkableLock hold(this);
    if (bytes == nullptr || length <= 0) return;
    const int capacity = static_cast<int>(receive_.size());
    // The buffer grows in 1024-byte steps: with 1000 bytes held and 100 arriving, 1100 rounds up
    // to 2048. Growth stops at 16384; beyond that only the bytes that still fit are kept and the
    // rest are discarded.
    if (held_ + length > capacity) {
        const int grown = ((held_ + length + DAVOZ_CHANNEL_BUFFER_STEP - 1) / DAVOZ_CHANNEL_BUFFER_STEP) *
                          DAVOZ_CHANNEL_BUFFER_STEP;
        if (grown > DAVOZ_CHANNEL_BUFFER_MAX) {
            davozDiagnostic("\nDAVOZConduit (%p): **** WARNING: BLEW RECEIVE BUFFER ****\n", static_cast<void*>(this));
            receive_.resize(DAVOZ_CHANNEL_BUFFER_MAX);
        } else {
            receive_.resize(static_cast<size_t>(grown));
        }
    }
    const int fit = std::min(length, static_cast<int>(receive_.size()) - held_);
    if (fit > 0) {
        std::memcpy(receive_.data() + held_, bytes, static_cast<size_t>(fit));
        held_ += fit;
    }
}

int DAVOZConduit::Read(void* buffer, int length) {
    LinkableLock hold(this);
    int n = 0;
    if (buffer != nullptr && length > 0 && held_ > 0) {
        n = std::min(length, held_);
        std::memcpy(buffer, receive_.data(), static_cast<size_t>(n));
        // The unread bytes move to the front, so that held_ alone tells where AppendReceived
        // continues. The two ranges can overlap, hence memmove.
        std::memmove(receive_.data(), receive_.data() + n, static_cast<size_t>(held_ - n));
        held_ -= n;
        readSinceGrant_ += n;
        // The next grant waits until the whole last one has been read. A peer that keeps to its
        // credit then has nothing more in flight, so another 16384 bytes fit the largest receive
        // buffer.
        if (parent_ != nullptr && granted_ - readSinceGrant_ <= 0) GrantWindow(DAVOZ_CHANNEL_BUFFER_MAX);
    }
    Pump();
    return n;
}

// ---- DAVOZConduitManager ------------------------------------------------------------------

DAVOZConduitManager::DAVOZConduitManager(DAVOZConnectionManager* connection)
    : connection_(connection), open_("open"), accepted_("accepted"), pending_("pending"), sendQueue_("channels") {}

DAVOZConduitManager::~DAVOZConduitManager() {
    LinkableLock hold(this);
    // accepted_ shares its channels with open_, so it is emptied without deleting; deleting from
    // both would free a channel twice.
    accepted_.RemoveAll();
    open_.DeleteAll();
    pending_.DeleteAll();
}

DAVOZConnectionManager* DAVOZConduitManager::GetConnection() {
    LinkableLock hold(this);
    return connection_;
}

void DAVOZConduitManager::SetConnection(DAVOZConnectionManager* connection) {
    LinkableLock hold(this);
    connection_ = connection;
}

DoubleLinkedList* DAVOZConduitManager::GetChannels() { return &open_; }

// Speaks only for sendQueue_; bytes waiting inside the channels do not count.
bool DAVOZConduitManager::IsIdle() { return GetQueuedCount() == 0; }

int32_t DAVOZConduitManager::GetQueuedCount() {
    LinkableLock hold(this);
    return sendQueue_.GetCount();
}

// A missing or short value gives 0, a number CreateChannel refuses.
uint16_t DAVOZConduitManager::GetChannelNumber(const DAVOZPacketRecord* record) {
    uint16_t n = 0;
    if (record != nullptr && record->data != nullptr) readLE16(record->data, record->size, 0, &n);
    return n;
}

uint16_t DAVOZConduitManager::GetSecondNumber(const DAVOZPacketRecord* record) {
    uint16_t n = 0;
    if (record != nullptr && record->data != nullptr) readLE16(record->data, record->size, 2, &n);
    return n;
}

DAVOZConduitConnection* DAVOZConduitManager::FindChannel(DoubleLinkedList* list, uint16_t number) {
    if (list == nullptr) return nullptr;
    LinkableLock hold(list);
    for (int32_t i = 0; i < list->GetCount(); ++i) {
        auto* channel = dynamic_cast<DAVOZConduitConnection*>(list->GetAt(i));
        if (channel != nullptr && channel->GetChannel() == number) return channel;
    }
    return nullptr;
}

// Only number is sent. channel stays with the packet for FlushOne, which opens that channel once
// the packet has gone; 0 means there is nothing to open.
void DAVOZConduitManager::QueueNumber(const char* name, uint16_t number, uint16_t channel) {
    uint8_t bytes[2];
    storeLE16(bytes, number);
    auto* packet = new HCPacket(name, DAVOZ_TYPE_INT, bytes, sizeof bytes);
    packet->SetChannel(channel);
    sendQueue_.Append(packet);
}

DAVOZConduitConnection* DAVOZConduitManager::CreateChannel(uint16_t number) {
    LinkableLock hold(this);
    if (number == 0 || FindChannel(&open_, number) != nullptr || FindChannel(&pending_, number) != nullptr) {
        return nullptr;
    }
    if (open_.GetCount() + pending_.GetCount() >= DAVOZ_MAX_CHANNELS) return nullptr;
    auto* channel = new DAVOZConduitConnection(nullptr);
    channel->SetChannel(number);
    channel->Start();
    pending_.Append(channel);
    // nextNumber_ stays ahead of the numbers taken: with 3 next, a peer's channel 7 moves it to 8,
    // while a channel 2 leaves it alone. After 65535 it becomes 0, which OpenChannel reads as 1.
    if (number >= nextNumber_) nextNumber_ = static_cast<uint16_t>(number + 1 == 0 ? 1 : number + 1);
    return channel;
}

DAVOZConduitConnection* DAVOZConduitManager::OpenChannel(const char* name) {
    LinkableLock hold(this);
    if (connection_ == nullptr) return nullptr;
    DAVOZConduitConnection* channel = nullptr;
    // Skip numbers in use (the peer may have taken some); give up after one full turn.
    for (int tries = 0; tries < 0x10000 && channel == nullptr; ++tries) {
        const uint16_t number = nextNumber_ == 0 ? 1 : nextNumber_;
        channel = CreateChannel(number);
        if (channel == nullptr) {
            // At the channel limit no other number would help, so the search ends at once instead
            // of trying all 65536.
            if (open_.GetCount() + pending_.GetCount() >= DAVOZ_MAX_CHANNELS) return nullptr;
            nextNumber_ = static_cast<uint16_t>(number + 1);
        }
    }
    if (channel == nullptr) return nullptr;
    channel->SetName(name != nullptr ? name : "untitled");
    QueueNumber("#HCOPEN", channel->GetChannel(), 0);
    davozDiagnostic("DAVOZConduitManager (%p): Sent open request for channel %d.\n", static_cast<void*>(this),
                    channel->GetChannel());
    return channel;
}

bool DAVOZConduitManager::CloseChannel(DAVOZConduitConnection* channel) {
    if (channel == nullptr) return false;
    LinkableLock hold(this);
    const uint16_t number = channel->GetChannel();
    // Only the request is queued. The channel lives on until RemoveChannel runs, on the peer's
    // "#HCCLOSEACK" or its own "#HCCLOSE"; after that the caller's pointer is dead.
    QueueNumber("#HCCLOSE", number, 0);
    davozDiagnostic("DAVOZConduitManager (%p): Sent close request for channel %d.\n", static_cast<void*>(this), number);
    return true;
}

DAVOZConduitConnection* DAVOZConduitManager::AcceptChannel() {
    LinkableLock hold(this);
    auto* channel = dynamic_cast<DAVOZConduitConnection*>(accepted_.GetFirst());
    if (channel != nullptr) accepted_.Remove(channel);
    return channel;
}

void DAVOZConduitManager::RemoveChannel(uint16_t number) {
    LinkableLock hold(this);
    DAVOZConduitConnection* channel = FindChannel(&pending_, number);
    if (channel == nullptr) channel = FindChannel(&open_, number);
    if (channel == nullptr) return;
    // The channel leaves the lists before the delete, or they would keep a dangling pointer.
    // Positions in open_ may have shifted, so the round robin starts over at index 0.
    pending_.Remove(channel);
    open_.Remove(channel);
    accepted_.Remove(channel);
    roundRobin_ = -1;
    channel->Reset();
    delete channel;
}

bool DAVOZConduitManager::SetChannelName(uint16_t number, const char* name) {
    LinkableLock hold(this);
    DAVOZConduitConnection* channel = FindChannel(&open_, number);
    if (channel == nullptr) return false;
    return channel->SetName(name);
}

void DAVOZConduitManager::ChannelAccepted(uint16_t number) {
    LinkableLock hold(this);
    // Both sides end here: the requester on "#HCOPENACK", the other side from FlushOne. A repeated
    // acknowledgement finds nothing pending and changes nothing.
    DAVOZConduitConnection* channel = FindChannel(&pending_, number);
    if (channel == nullptr) return;
    pending_.Remove(channel);
    open_.Append(channel);
    accepted_.Append(channel);
    channel->SetParent(connection_);
    davozDiagnostic("DAVOZConduitManager (%p): Accepted open request for channel %d (%p).\n", static_cast<void*>(this),
                    number, static_cast<void*>(channel));
}

void DAVOZConduitManager::ChannelRejected(uint16_t number) {
    LinkableLock hold(this);
    davozDiagnostic("DAVOZConduitManager (%p): Received open rejection for channel %d.\n", static_cast<void*>(this),
                    number);
    DAVOZConduitConnection* channel = FindChannel(&pending_, number);
    if (channel == nullptr) return;
    // The channel object is kept and only renumbered, so the pointer OpenChannel returned stays
    // good. If channel 5 is refused and 6 is next and free, the channel becomes 6, an "#HCOPEN"
    // for 6 is queued and nextNumber_ becomes 7.
    uint16_t next = nextNumber_ == 0 ? 1 : nextNumber_;
    for (int tries = 0; tries < 0x10000; ++tries) {
        if (FindChannel(&open_, next) == nullptr && FindChannel(&pending_, next) == nullptr) break;
        next = static_cast<uint16_t>(next + 1 == 0 ? 1 : next + 1);
    }
    channel->SetChannel(next);
    QueueNumber("#HCOPEN", next, 0);
    nextNumber_ = static_cast<uint16_t>(next + 1 == 0 ? 1 : next + 1);
    davozDiagnostic("DAVOZConduitManager (%p): Sent open request for channel %d.\n", static_cast<void*>(this), next);
}

bool DAVOZConduitManager::DeliverData(uint16_t number, int32_t credit) {
    LinkableLock hold(this);
    DAVOZConduitConnection* channel = FindChannel(&open_, number);
    if (channel == nullptr) return false;
    channel->SetSendWindow(credit);
    return true;
}

void DAVOZConduitManager::SendChannelName(uint16_t number) {
    LinkableLock hold(this);
    DAVOZConduitConnection* channel = FindChannel(&open_, number);
    if (channel == nullptr || channel->GetName() == nullptr) return;
    const char* name = channel->GetName();
    const size_t length = std::strlen(name);
    // The number and the NUL make up the 3: the name "abc" takes 6 bytes. A name that is too long
    // is not sent, and the channel stays open without it.
    if (length + 3 > DAVOZ_MAX_SENT_TOTAL) return;
    std::vector<uint8_t> bytes(2 + length + 1);
    storeLE16(bytes.data(), number);
    std::memcpy(bytes.data() + 2, name, length + 1);
    sendQueue_.Append(new DAVOZPacket("#HCCHANNAME", DAVOZ_TYPE_NONE, bytes.data(), static_cast<uint16_t>(bytes.size())));
    davozDiagnostic("DAVOZConduitManager (%p): Sent name, %s, channel %d.\n", static_cast<void*>(this), name, number);
}

void DAVOZConduitManager::FlushOne() {
    LinkableLock hold(this);
    if (connection_ == nullptr) return;
    DAVOZPacket* first = sendQueue_.GetAt(0);
    if (first == nullptr) return;
    // The number is read before the flush, which may delete the packet.
    auto* hc = dynamic_cast<HCPacket*>(first);
    const uint16_t granted = hc != nullptr ? hc->GetChannel() : 0;
    if (!flushOneDAVOZPacket(connection_, &sendQueue_)) return;
    // The channel opens only after its "#HCOPENACK" has been taken for sending. DeliverData
    // ignores credit for a channel that is not open yet, so a grant sent ahead of the
    // acknowledgement would be lost on the peer.
    if (granted != 0) {
        ChannelAccepted(granted);
        davozDiagnostic("DAVOZConduitManager (%p): Granted open request for channel %d.\n", static_cast<void*>(this),
                        granted);
    }
}

bool DAVOZConduitManager::HandlePacket(const DAVOZPacketRecord* record) {
    LinkableLock hold(this);
    FlushOne();
    bool consumed = false;
    const int32_t count = open_.GetCount();
    if (count > 0) {
        // The starting channel moves on with each call, so that no channel keeps the first chance
        // to send on the shared parent: of 3 channels, a start at 1 gives the order 1, 2, 0. Once
        // one takes the record, the others get null and still have their turn.
        roundRobin_ = (roundRobin_ + 1) % count;
        for (int32_t k = 0; k < count; ++k) {
            auto* channel = dynamic_cast<DAVOZConduitConnection*>(open_.GetAt((roundRobin_ + k) % count));
            if (channel == nullptr) continue;
            if (channel->Deliver(consumed ? nullptr : record)) consumed = true;
        }
    }
    if (consumed) return true;
    if (record == nullptr || record->name == nullptr || ::strncasecmp(record->name, "#HC", 3) != 0) return false;
    const char* name = record->name;
    const uint16_t number = GetChannelNumber(record);
    if (::strcasecmp(name, "#HCDATA") == 0) {
        davozDiagnostic("DAVOZConduitManager (%p): Discarding HC_DATA packet for channel %d.\n", static_cast<void*>(this),
                        number);
        return false;
    }
    if (::strcasecmp(name, "#HCRTS") == 0) {
        if (record->size >= 3) DeliverData(number, GetSecondNumber(record));
        return true;
    }
    if (::strcasecmp(name, "#HCOPEN") == 0) {
        if (number == 0) return true;
        if (CreateChannel(number) != nullptr) {
            // The channel stays pending for now: the third argument makes FlushOne open it once
            // this acknowledgement is out.
            QueueNumber("#HCOPENACK", number, number);
        } else {
            QueueNumber("#HCOPENNAK", number, 0);
            davozDiagnostic("DAVOZConduitManager (%p): Rejected open request for channel %d.\n", static_cast<void*>(this),
                            number);
        }
        return true;
    }
    if (::strcasecmp(name, "#HCOPENACK") == 0) {
        // The order matters: SendChannelName looks only in open_, where ChannelAccepted has just
        // put the channel.
        ChannelAccepted(number);
        SendChannelName(number);
        return true;
    }
    if (::strcasecmp(name, "#HCOPENNAK") == 0) {
        ChannelRejected(number);
        return true;
    }
    if (::strcasecmp(name, "#HCCLOSE") == 0) {
        davozDiagnostic("DAVOZConduitManager (%p): Received close request for channel %d.\n", static_cast<void*>(this),
                        number);
        RemoveChannel(number);
        // The acknowledgement is queued even when the number is unknown, so that the peer can
        // finish its own close.
        QueueNumber("#HCCLOSEACK", number, 0);
        davozDiagnostic("DAVOZConduitManager (%p): Sent close acknowledgement for channel %d.\n",
                        static_cast<void*>(this), number);
        return true;
    }
    if (::strcasecmp(name, "#HCCLOSEACK") == 0) {
        RemoveChannel(number);
        davozDiagnostic("DAVOZConduitManager (%p): Received close acknowledgement for channel %d.\n",
                        static_cast<void*>(this), number);
        return true;
    }
    if (::strcasecmp(name, "#HCCHANNAME") == 0) {
        const uint8_t* data = record->data;
        const size_t size = data != nullptr ? record->size : 0;
        // Without a NUL inside the value, reading the name as a C string would run past the
        // packet. Such a packet is ignored but still counts as handled.
        if (size > 2 && std::memchr(data + 2, 0, size - 2) != nullptr) {
            const char* channelName = reinterpret_cast<const char*>(data + 2);
            if (SetChannelName(number, channelName)) {
                davozDiagnostic("DAVOZConduitManager (%p): Received channel name, %s, for channel %d.\n",
                                static_cast<void*>(this), channelName, number);
            }
        }
        return true;
    }
    return false;
}

}  // namespace davoz
