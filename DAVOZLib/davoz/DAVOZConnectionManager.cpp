/*
 * Runs a connection in layers: feature handlers on top of packet transport, then keep-alive pings,
 * then a client that performs a handshake with a server, and channels that run a whole connection
 * inside another one. Nothing here has its own thread: work advances when ReceivePacket is called,
 * so a connection must be polled for queued packets, pings and the handshake to move. Each layer
 * calls the ReceivePacket below it, acts on the result and returns null for a packet it has used
 * up. The connection's own lock guards the shared state and nests, since locked methods call one
 * another.
 */
#include "DAVOZConnectionManager.h"

#include "CSLog.h"
#include "DAVOZBytes.h"
#include "DAVOZRuntime.h"
#include "ORVATime.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>

namespace davoz {

namespace {
constexpr const char* kClientSource = "DAVOZLib\\davoz\\DAVOZNetworkClient";
}

// ---- DAVOZConnectionManager ---------------------------------------------------------------

DAVOZConnectionManager::DAVOZConnectionManager(DataConduit* conduit)
    : DAVOZConnectionManager("DAVOZ-Untitled", conduit) {}

DAVOZConnectionManager::DAVOZConnectionManager(const char* name, DataConduit* conduit)
    : DAVOZConnection(name, conduit), autoUpdate_(this, nullptr), requests_("requests"), lists_("lists", this),
      published_("published"), events_(this, nullptr), conduits_(this), sendQueue_("queue") {}

DAVOZConnectionManager::~DAVOZConnectionManager() {
    // The requests were created by RequestAutoUpdate and are deleted here. The published lists
    // belong to their callers, so they are only taken out of the list.
    LinkableLock hold(this);
    requests_.RemoveAndDeleteAll();
    published_.RemoveAll();
}

// Offers one received packet to the enabled handlers in the order conduits, events, auto-update,
// lists. Once one of them consumes it, the later ones are still called, but with null, so each
// gets its turn on every call. The caller sees only a packet that no handler wanted; null
// therefore means either that nothing arrived or that a handler took it.
const DAVOZPacketRecord* DAVOZConnectionManager::ReceivePacket() {
    LinkableLock hold(this);
    // Taken before the base class reads or writes, so that the traffic of this very call counts as
    // a change when IsQuiet compares.
    snapshot_ = GetStatistics();
    const DAVOZPacketRecord* record = DAVOZConnection::ReceivePacket();
    bool consumed = false;
    // Starts as "nothing arrived" and stays true only while each enabled handler also reports an
    // empty queue.
    quiet_ = record == nullptr;
    pendingTotal_ = 0;
    if (conduitsEnabled_) {
        if (conduits_.HandlePacket(consumed ? nullptr : record)) consumed = true;
        const int32_t queued = conduits_.GetQueuedCount();
        quiet_ = quiet_ && queued == 0;
        pendingTotal_ += queued;
    }
    // Ends when the queue is empty or its first packet is refused, which happens while an earlier
    // frame is still pending. Whatever remains keeps its order and is offered again on the next
    // call.
    while (flushOneDAVOZPacket(this, &sendQueue_)) {
    }
    if (eventsEnabled_) {
        if (events_.HandlePacket(consumed ? nullptr : record)) consumed = true;
        const int32_t queued = events_.GetQueuedCount();
        quiet_ = quiet_ && queued == 0;
        pendingTotal_ += queued;
    }
    if (autoUpdateEnabled_) {
        if (autoUpdate_.HandlePacket(consumed ? nullptr : record)) consumed = true;
        const int32_t queued = autoUpdate_.GetQueuedCount();
        quiet_ = quiet_ && queued == 0;
        pendingTotal_ += queued;
    }
    if (listsEnabled_) {
        if (lists_.HandlePacket(consumed ? nullptr : record)) consumed = true;
        const int32_t queued = lists_.GetQueuedCount();
        quiet_ = quiet_ && queued == 0;
        pendingTotal_ += queued;
    }
    return consumed ? nullptr : record;
}

// With a feature off, ReceivePacket skips its handler: the packets it would have consumed can
// reach the caller, and its queue is left out of the pending total. The handler object keeps its
// state for a later enable. The switches below work the same way.
void DAVOZConnectionManager::DisableAutoUpdate() {
    LinkableLock hold(this);
    autoUpdateEnabled_ = false;
}
void DAVOZConnectionManager::EnableAutoUpdate() {
    LinkableLock hold(this);
    autoUpdateEnabled_ = true;
}
void DAVOZConnectionManager::DisableEvents() {
    LinkableLock hold(this);
    eventsEnabled_ = false;
}
void DAVOZConnectionManager::EnableEvents() {
    LinkableLock hold(this);
    eventsEnabled_ = true;
}
void DAVOZConnectionManager::DisableLists() {
    LinkableLock hold(this);
    listsEnabled_ = false;
}
void DAVOZConnectionManager::EnableLists() {
    LinkableLock hold(this);
    listsEnabled_ = true;
}
void DAVOZConnectionManager::DisableConduits() {
    LinkableLock hold(this);
    conduitsEnabled_ = false;
}
void DAVOZConnectionManager::EnableConduits() {
    LinkableLock hold(this);
    conduitsEnabled_ = true;
}

VariableList* DAVOZConnectionManager::GetVariableList() {
    LinkableLock hold(this);
    return variables_;
}

// Kept here for GetVariableList and handed to the auto-update handler; both must change together.
void DAVOZConnectionManager::SetVariableList(VariableList* list) {
    LinkableLock hold(this);
    variables_ = list;
    autoUpdate_.SetVariableList(list);
}

bool DAVOZConnectionManager::GetForwardAllEvents() {
    LinkableLock hold(this);
    return events_.GetForwardAll();
}

void DAVOZConnectionManager::SetForwardAllEvents(bool flag) {
    LinkableLock hold(this);
    events_.SetForwardAll(flag);
}

DoubleLinkedList* DAVOZConnectionManager::GetEventQueue() {
    LinkableLock hold(this);
    return events_.GetEventQueue();
}

void DAVOZConnectionManager::SetEventQueue(DoubleLinkedList* queue) {
    LinkableLock hold(this);
    events_.SetEventQueue(queue);
}

VariableList* DAVOZConnectionManager::FindList(const char* name) {
    LinkableLock hold(this);
    return lists_.FindList(name);
}

int32_t DAVOZConnectionManager::GetListCount() {
    LinkableLock hold(this);
    return lists_.GetListCount();
}

VariableList* DAVOZConnectionManager::GetList(int32_t index) {
    LinkableLock hold(this);
    return lists_.GetList(index);
}

// The list is remembered even when the handler refuses it, so RepublishLists offers it again. The
// Contains test keeps a list published twice from being stored twice. Only the pointer is held, so
// a list must be unpublished before it is deleted.
bool DAVOZConnectionManager::PublishList(VariableList* list) {
    if (list == nullptr) return false;
    LinkableLock hold(this);
    if (!published_.Contains(list)) published_.AddSorted(list);
    return lists_.PublishList(list);
}

// Remembered in the same place as the others, so RepublishLists later passes it to PublishList.
bool DAVOZConnectionManager::PublishListOnce(VariableList* list) {
    if (list == nullptr) return false;
    LinkableLock hold(this);
    if (!published_.Contains(list)) published_.AddSorted(list);
    return lists_.PublishListOnce(list);
}

// Forgotten first, whatever the handler answers, so that a later RepublishLists does not bring the
// list back.
bool DAVOZConnectionManager::UnpublishList(VariableList* list) {
    if (list == nullptr) return false;
    LinkableLock hold(this);
    published_.Remove(list);
    return lists_.UnpublishList(list);
}

bool DAVOZConnectionManager::UnpublishListKeepActions(VariableList* list) {
    if (list == nullptr) return false;
    LinkableLock hold(this);
    published_.Remove(list);
    return lists_.UnpublishListKeepActions(list);
}

// Tries every remembered list even after a failure; the result is true only if all were accepted,
// and so also when there are none.
bool DAVOZConnectionManager::RepublishLists() {
    LinkableLock hold(this);
    bool all = true;
    for (int32_t i = 0; i < published_.GetCount(); ++i) {
        auto* list = dynamic_cast<VariableList*>(published_.GetAt(i));
        if (list == nullptr || !lists_.PublishList(list)) all = false;
    }
    return all;
}

DAVOZConduitConnection* DAVOZConnectionManager::OpenChannel(const char* name) {
    LinkableLock hold(this);
    return conduits_.OpenChannel(name);
}

bool DAVOZConnectionManager::CloseChannel(DAVOZConduitConnection* channel) {
    LinkableLock hold(this);
    return conduits_.CloseChannel(channel);
}

DAVOZConduitConnection* DAVOZConnectionManager::AcceptChannel() {
    LinkableLock hold(this);
    return conduits_.AcceptChannel();
}

DoubleLinkedList* DAVOZConnectionManager::GetChannels() {
    LinkableLock hold(this);
    return conduits_.GetChannels();
}

// Copies the record because it points into the receive buffer, which the next ReceivePacket
// reuses. The caller owns the copy and must delete it. The call is virtual, so a derived
// connection's pings and handshake run here as well.
DAVOZPacket* DAVOZConnectionManager::ReceiveDAVOZPacket() {
    LinkableLock hold(this);
    const DAVOZPacketRecord* record = ReceivePacket();
    return record != nullptr ? new DAVOZPacket(record) : nullptr;
}

// Once queued, the packet is deleted after it has been sent, or dropped as too long, unless it is
// also in another list. It must therefore come from new, and the caller should not touch it again
// without such a list.
bool DAVOZConnectionManager::QueuePacket(DAVOZPacket* packet) {
    if (packet == nullptr) return false;
    LinkableLock hold(this);
    return sendQueue_.Append(packet);
}

bool DAVOZConnectionManager::RequestAutoUpdate(const char* name, float rateHz) {
    if (name == nullptr) return false;
    LinkableLock hold(this);
    if (auto* request = dynamic_cast<AutoUpdateRequest*>(requests_.Find(name))) {
        // Keeps the highest rate asked for under a name. After requests for 10 and then 5, the
        // stored rate is 10 and RenewAutoUpdates asks for 10, while the handler below is still
        // given the 5 of this call.
        if (rateHz > request->rate) request->rate = rateHz;
    } else {
        requests_.AddSorted(new AutoUpdateRequest(name, rateHz));
    }
    return autoUpdate_.RequestAutoUpdate(name, rateHz);
}

// Stops at the first request that is refused, leaving the later ones for another call, which
// starts again from the first.
bool DAVOZConnectionManager::RenewAutoUpdates() {
    LinkableLock hold(this);
    for (int32_t i = 0; i < requests_.GetCount(); ++i) {
        auto* request = dynamic_cast<AutoUpdateRequest*>(requests_.GetAt(i));
        if (request == nullptr || !autoUpdate_.RequestAutoUpdate(request->GetName(), request->rate)) return false;
    }
    return true;
}

bool DAVOZConnectionManager::RequestEvents(int32_t id) {
    LinkableLock hold(this);
    return events_.RequestEvents(id);
}

bool DAVOZConnectionManager::SendEvent(DAVOZEvent* event) {
    LinkableLock hold(this);
    return events_.SendEvent(event);
}

bool DAVOZConnectionManager::SendEventArguments(uint16_t id, DAVOZEventArgumentList* arguments) {
    LinkableLock hold(this);
    return events_.SendEventArguments(id, arguments);
}

bool DAVOZConnectionManager::RequestValue(const char* name) {
    LinkableLock hold(this);
    return autoUpdate_.RequestValue(name);
}

// True when no packet has been counted as sent or received since the start of the latest
// ReceivePacket. Traffic inside that call makes it false until a following call passes without
// any.
bool DAVOZConnectionManager::IsQuiet() {
    LinkableLock hold(this);
    const DAVOZConnectionStatistics now = GetStatistics();
    return now.packetsSent == snapshot_.packetsSent && now.packetsReceived == snapshot_.packetsReceived;
}

// Adds the present length of the send queue to the handler queues as counted in the last
// ReceivePacket. With 4 packets here and handler counts of 2, 0 and 1, the result is 7; the
// handler part does not change between calls.
int32_t DAVOZConnectionManager::GetPendingCount() {
    LinkableLock hold(this);
    return sendQueue_.GetCount() + pendingTotal_;
}

// ---- DAVOZNetworkConnection ---------------------------------------------------------------

DAVOZNetworkConnection::DAVOZNetworkConnection(const char* name, DataConduit* conduit)
    : DAVOZConnectionManager(name, conduit), lastActivityMs_(getDAVOZMonotonicMs()) {
    // From here on a packet sent in mode 2 goes out once, without retransmission. Whatever must
    // arrive has to ask for the acknowledged mode itself, as the client's handshake does.
    SetAckMode(DAVOZ_MODE_UNACKNOWLEDGED);
}

// Sends "PING" after a full interval without activity. With an interval of 2000 ms and the last
// activity at 10000, a call at 11999 sends nothing and one at 12000 does. A packet consumed by a
// handler comes back as null and does not count as activity.
const DAVOZPacketRecord* DAVOZNetworkConnection::ReceivePacket() {
    LinkableLock hold(this);
    const int64_t now = getDAVOZMonotonicMs();
    const DAVOZPacketRecord* record = DAVOZConnectionManager::ReceivePacket();
    if (record != nullptr) {
        lastActivityMs_ = now;
    } else if (pingIntervalMs_ > 0) {
        // Without this the difference would be negative, and no ping would go out until the clock
        // had passed its old value again.
        if (now < lastActivityMs_) lastActivityMs_ = now;  // the clock went back
        if (now - lastActivityMs_ >= pingIntervalMs_) {
            // Set whether or not the ping is accepted, so a refused one is tried again only after
            // another interval.
            lastActivityMs_ = now;
            DAVOZConnection::SendPacket("PING", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_UNACKNOWLEDGED);
        }
    }
    return record;
}

bool DAVOZNetworkConnection::SendPacket(const char* name, int32_t type, const void* data, uint16_t size, int32_t mode) {
    LinkableLock hold(this);
    lastActivityMs_ = getDAVOZMonotonicMs();
    return DAVOZConnection::SendPacket(name, type, data, size, mode);
}

// A conduit that is not an internet conduit has no link state to ask for and counts as connected.
bool DAVOZNetworkConnection::IsConnected() {
    LinkableLock hold(this);
    DataConduit* conduit = GetConduit();
    if (conduit == nullptr) return false;
    auto* socket = dynamic_cast<InternetConduit*>(conduit);
    return socket == nullptr || socket->IsConnected();
}

StreamConduit* DAVOZNetworkConnection::GetStreamConduit() {
    LinkableLock hold(this);
    return dynamic_cast<StreamConduit*>(GetConduit());
}

uint16_t DAVOZNetworkConnection::GetPort() {
    LinkableLock hold(this);
    auto* socket = dynamic_cast<InternetConduit*>(GetConduit());
    return socket != nullptr ? socket->GetPort() : 0;
}

float DAVOZNetworkConnection::GetPingInterval() {
    LinkableLock hold(this);
    return static_cast<float>(pingIntervalMs_) / 1000.0f;
}

void DAVOZNetworkConnection::SetPingInterval(float seconds) {
    LinkableLock hold(this);
    if (!std::isfinite(seconds) || seconds <= 0.0f) {
        pingIntervalMs_ = 0;
    } else {
        const double ms = static_cast<double>(seconds) * 1000.0;
        pingIntervalMs_ = ms >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(ms);
    }
}

// ---- DAVOZNetworkClient -------------------------------------------------------------------

DAVOZNetworkClient::DAVOZNetworkClient(const char* name, const char* host, uint16_t port)
    : DAVOZNetworkConnection(name, nullptr), stream_(new PersistentStreamConduit(0)) {
    // The port comes first because Connect reads it from port_. A null host leaves the client
    // unconnected.
    SetPort(port);
    Connect(host);
}

DAVOZNetworkClient::DAVOZNetworkClient(const char* host, uint16_t port) : DAVOZNetworkClient(nullptr, host, port) {}

// The stream is detached before it is deleted, so that the base destructors, which run afterwards,
// find no pointer to it. Reset has to come before both, since it still writes to the stream.
DAVOZNetworkClient::~DAVOZNetworkClient() {
    LinkableLock hold(this);
    Reset();
    SetConduit(nullptr);
    delete stream_;
    stream_ = nullptr;
}

// Gives pending bytes a bounded chance to leave before the stream is closed, and sends "DAVOZ_ICC"
// if none has been accepted since the last Connect. Each flush waits at most DAVOZ_CLOSE_SPEAK_MS,
// so the caller can be held for about twice that.
void DAVOZNetworkClient::SpeakBeforeClose() {
    if (stream_ == nullptr || GetConduit() != stream_ || !stream_->HasConnection()) return;
    // Real time, not the injectable clock: this bounds how long the closing caller is held.
    const auto flush = [this] {
        const int64_t end = getORVAMonotonicMs() + DAVOZ_CLOSE_SPEAK_MS;
        // The frame goes into the stream's own buffer, which is written out at once (it would
        // otherwise wait for the stream's write delay, and be lost with the close).
        bool held = true;
        // Starting with held set forces at least one pass, because the stream may hold bytes
        // although the connection has none left to write.
        while ((HasUnwrittenBytes() || held) && stream_->HasConnection() && getORVAMonotonicMs() < end) {
            Pump();
            held = !stream_->FlushHeld();
            if (HasUnwrittenBytes() || held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    flush();
    if (iccSent_ || HasUnwrittenBytes() || !stream_->HasConnection()) return;
    // Unacknowledged, because nobody will read an answer once the stream closes. If an earlier
    // frame still waits for its acknowledgement, the send is refused and the stream closes without
    // it.
    if (DAVOZConnection::SendPacket("DAVOZ_ICC", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_UNACKNOWLEDGED)) {
        iccSent_ = true;
        flush();
    }
}

// Pending bytes must be written before the base Reset, which clears them, and before Close, which
// ends the link.
bool DAVOZNetworkClient::Reset() {
    LinkableLock hold(this);
    SpeakBeforeClose();
    DAVOZConnection::Reset();
    if (stream_ != nullptr) stream_->Close();
    ccrSent_ = false;
    return true;
}

bool DAVOZNetworkClient::IsReady() {
    LinkableLock hold(this);
    return ready_;
}

uint16_t DAVOZNetworkClient::GetPort() {
    LinkableLock hold(this);
    return port_;
}

void DAVOZNetworkClient::SetPort(uint16_t port) {
    LinkableLock hold(this);
    port_ = port;
}

bool DAVOZNetworkClient::Connect(const char* host, uint16_t port) {
    LinkableLock hold(this);
    SetPort(port);
    return Connect(host);
}

bool DAVOZNetworkClient::Connect(const char* host) {
    LinkableLock hold(this);
    // Must run before iccSent_ is cleared: it closes the old link and uses the flag to decide
    // whether that link still needs its "DAVOZ_ICC".
    Reset();
    stream_->SetPort(port_);
    if (host == nullptr || !stream_->Open(host)) return false;
    iccSent_ = false;
    linkUp_ = false;
    announceOnReconnect_ = false;
    return Attach(stream_);
}

// Takes at most one step per ReceivePacket: first "DAVOZ_ICC", then "DAVOZ_CCR" with the
// connection's name. A flag is set only when SendPacket accepts the packet, so a refused one is
// tried again on the next call. As the first is acknowledged, the second normally waits until its
// answer has arrived. After a lost link only the second is repeated, since iccSent_ stays set
// until the next Connect.
void DAVOZNetworkClient::HandshakeStep() {
    if (GetConduit() == nullptr || ready_) return;
    // The connection test of this call (ReceivePacket), so that a reconnect is announced with
    // "INIT" before the handshake's first packet.
    if (!linkUp_) {
        ccrSent_ = false;
        return;
    }
    if (ccrSent_) return;
    if (!iccSent_) {
        if (SendPacket("DAVOZ_ICC", DAVOZ_TYPE_NONE, nullptr, 0, DAVOZ_MODE_ACKNOWLEDGED)) iccSent_ = true;
        return;
    }
    const char* name = GetName() != nullptr ? GetName() : "Untitled";
    const std::string copy = name;
    // The size includes the closing NUL, so the name "cam" is sent as 4 bytes.
    if (SendPacket("DAVOZ_CCR", DAVOZ_TYPE_STRING, copy.c_str(), static_cast<uint16_t>(copy.size() + 1),
                   DAVOZ_MODE_ACKNOWLEDGED)) {
        ccrSent_ = true;
        CSTRACE(com_kelmo::TRACE_DAVOZ, kClientSource)
            << "DAVOZNetworkClient: Sent Client Connection Request for connection named " << copy;
    }
}

// Moves the client to the port named by the server, on the same host. The value is a
// NUL-terminated name followed by a little-endian port. A value without a NUL or too short for the
// port is ignored, and the present link stays.
void DAVOZNetworkClient::HandleServerResponse(const DAVOZPacketRecord* record) {
    const uint8_t* data = record->data;
    const size_t size = data != nullptr ? record->size : 0;
    const void* nul = size > 0 ? std::memchr(data, 0, size) : nullptr;
    if (nul == nullptr) return;
    const size_t nameLength = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    // Needs the name, its NUL and two port bytes. For "AB" that is 5 bytes with the port at offset
    // 3; there the bytes 0x39 0x05 give 0x0539, which is 1337.
    if (size < nameLength + 3) return;
    const std::string name(reinterpret_cast<const char*>(data), nameLength);
    const uint16_t port = loadLE16(data + nameLength + 1);
    CSTRACE(com_kelmo::TRACE_DAVOZ, kClientSource)
        << "DAVOZNetworkClient: Received server connection response with name " << name << " and port " << port;
    // Port 0 names no server: stay where we are.
    if (port == 0 || stream_ == nullptr) return;
    const int32_t mode = GetAckMode();
    // The base Reset only, which forgets the old server's sequence numbers without the flushing
    // and waiting of the client's own Reset. The record points into the buffer being cleared, so
    // name and port were copied out beforehand.
    DAVOZConnection::Reset();
    // Copied so that Open is not handed text owned by the stream it is changing.
    const std::string host = stream_->GetHostText() != nullptr ? stream_->GetHostText() : "";
    stream_->Close();
    stream_->SetPort(port);
    stream_->Open(host.c_str());
    // Attach sends "INIT" in the connection's own mode, so switching it here makes this one packet
    // repeat until acknowledged. The previous mode is put back right after.
    SetAckMode(DAVOZ_MODE_ACKNOWLEDGED);
    Attach(stream_);
    SetAckMode(mode);
    // The caller is about to set ready_ while the new link may not be up yet. Clearing this keeps
    // ReceivePacket from taking that gap for a lost connection. The announcement flag is cleared
    // too, since Attach has already queued "INIT".
    wasConnected_ = false;
    linkUp_ = false;
    announceOnReconnect_ = false;
}

// Adds link tracking and the handshake to the receive path. Until the client is ready, "DAVOZ_SCR"
// and "DAVOZ_RDY" are used up here, and other packets still go to the caller. Once it is ready,
// those two names are passed on like the rest.
const DAVOZPacketRecord* DAVOZNetworkClient::ReceivePacket() {
    LinkableLock hold(this);
    const DAVOZPacketRecord* record = DAVOZNetworkConnection::ReceivePacket();
    // A persistent conduit reconnects by itself, to a server that starts its numbering afresh.
    // Keeping the old numbers would make its first acknowledged packet look like a repeat of
    // the last one received (and never be delivered), so a lost link forgets them, the new one
    // is announced with "INIT", as a fresh Connect would, and the handshake runs again. The
    // connection test runs once per call (it may reconnect), so loss and readiness agree.
    const bool up = GetConduit() != nullptr && IsConnected();
    // For a link seen up, down and up again, the second call resets the numbering and reopens the
    // handshake, and the third attaches with "INIT". "DAVOZ_CCR" then follows as soon as
    // SendPacket accepts it.
    if (linkUp_ && !up) {
        DAVOZConnection::Reset();
        announceOnReconnect_ = true;
        ccrSent_ = false;
        if (wasConnected_) ready_ = false;
    } else if (!linkUp_ && up && announceOnReconnect_) {
        announceOnReconnect_ = false;
        Attach(stream_);
    }
    // Stored before HandshakeStep, which sends nothing while this is false.
    linkUp_ = up;
    if (ready_) {
        if (up) {
            wasConnected_ = true;
        } else if (wasConnected_) {
            // Readiness is lost only after the link has been seen up since it was gained; a link
            // still being opened after a server response does not count as broken.
            ready_ = false;
        }
        return record;
    }
    HandshakeStep();
    if (record == nullptr || record->name == nullptr) return record;
    if (::strcasecmp(record->name, "DAVOZ_SCR") == 0) {
        CSTRACE(com_kelmo::TRACE_DAVOZ, kClientSource) << "DAVOZNetworkClient: Received Server Connection Response packet";
        HandleServerResponse(record);
        // Set even when the response named port 0 or could not be read: the client is then ready
        // on the link it already has.
        ready_ = true;
        return nullptr;
    }
    if (::strcasecmp(record->name, "DAVOZ_RDY") == 0) {
        CSTRACE(com_kelmo::TRACE_DAVOZ, kClientSource) << "DAVOZNetworkClient: Received Server Ready packet";
        ready_ = true;
        return nullptr;
    }
    return record;
}

// ---- DAVOZConduitConnection ---------------------------------------------------------------

DAVOZConduitConnection::DAVOZConduitConnection(const char* name)
    : DAVOZConnectionManager(name, nullptr), conduit_(new DAVOZConduit(nullptr, 0)) {}

// Detached before deletion, so that the base destructors hold no pointer to the deleted conduit.
DAVOZConduitConnection::~DAVOZConduitConnection() {
    LinkableLock hold(this);
    SetConduit(nullptr);
    delete conduit_;
    conduit_ = nullptr;
}

const DAVOZPacketRecord* DAVOZConduitConnection::ReceivePacket() {
    // The parent's lock comes before the channel's own. A parent inside its ReceivePacket already
    // holds its lock when it works on its channels, and two threads taking the pair in opposite
    // orders could block each other for good.
    LinkableLock parent(conduit_->GetParent());
    LinkableLock hold(this);
    return DAVOZConnectionManager::ReceivePacket();
}

bool DAVOZConduitConnection::Reset() {
    LinkableLock hold(this);
    DAVOZConnection::Reset();
    conduit_->Close();
    return true;
}

uint16_t DAVOZConduitConnection::GetChannel() {
    LinkableLock hold(this);
    return conduit_->GetChannel();
}

void DAVOZConduitConnection::SetChannel(uint16_t number) {
    LinkableLock hold(this);
    conduit_->SetChannel(number);
}

DAVOZConduit* DAVOZConduitConnection::GetChannelConduit() {
    LinkableLock hold(this);
    return conduit_;
}

DAVOZConnectionManager* DAVOZConduitConnection::GetParent() {
    LinkableLock hold(this);
    return conduit_->GetParent();
}

void DAVOZConduitConnection::SetParent(DAVOZConnectionManager* parent) {
    LinkableLock hold(this);
    conduit_->SetParent(parent);
}

// Until this is called the conduit exists but is not attached, so the channel neither sends nor
// receives. The mode has to be set before Attach, because "INIT" goes out in whatever mode is
// current at that moment.
bool DAVOZConduitConnection::Start() {
    LinkableLock hold(this);
    conduit_->Open(nullptr);
    SetAckMode(DAVOZ_MODE_UNACKNOWLEDGED);
    return Attach(conduit_);
}

int32_t DAVOZConduitConnection::GetSendWindow() {
    LinkableLock hold(this);
    return conduit_->GetSendWindow();
}

void DAVOZConduitConnection::SetSendWindow(int32_t credit) {
    LinkableLock hold(this);
    conduit_->SetSendWindow(credit);
}

// Only passes the record to the channel's conduit. Packets carried inside it come out through this
// channel's own ReceivePacket.
bool DAVOZConduitConnection::Deliver(const DAVOZPacketRecord* record) {
    LinkableLock hold(this);
    return conduit_->HandleData(record);
}

}  // namespace davoz
