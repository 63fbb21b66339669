/*
 * Keeps a list of hosts that announce themselves over a conduit and drops those that fall silent.
 * Poll drives it: Drain lets the connection manager receive packets, whose events land in events_;
 * TakeAnnouncements hands the announcements among them to HandleAnnouncement, which adds or
 * refreshes entries in hosts_; Poll then removes entries past the age limit. Limits per sender and
 * on the whole list bound what the network can make it store. DAVOZNetworkListener supplies a
 * multicast conduit of its own, which has to outlive the manager reading from it.
 */
#include "DAVOZListener.h"

#include "CSLog.h"
#include "DAVOZRuntime.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace davoz {

// ---- DAVOZHostInfo ------------------------------------------------------------------------

DAVOZHostInfo::DAVOZHostInfo(const char* address) : Variable(address), lastSeenMs_(getDAVOZMonotonicMs()) {}

const char* DAVOZHostInfo::GetAddress() { return GetName(); }

bool DAVOZHostInfo::SetAddress(const char* address) { return SetName(address); }

const char* DAVOZHostInfo::GetDescription() {
    LinkableLock hold(this);
    // The attribute marks whether a description was set; without it the result is null, whatever
    // text the variable holds.
    return GetAttributeText("HOST_DESC") != nullptr ? GetText() : nullptr;
}

bool DAVOZHostInfo::SetDescription(const char* text) {
    SetText(text);
    return SetAttributeText("HOST_DESC", text);
}

// The part of the name before the first colon, cut to 255 characters: "lobby:28999" gives "lobby".
// The pointer refers to host_, so the next call may invalidate it.
const char* DAVOZHostInfo::GetHost() {
    LinkableLock hold(this);
    const char* name = GetName() != nullptr ? GetName() : "";
    const char* colon = std::strchr(name, ':');
    size_t length = colon != nullptr ? static_cast<size_t>(colon - name) : std::strlen(name);
    if (length > 255) length = 255;
    host_.assign(name, length);
    return host_.c_str();
}

// Reads the number after the last colon: "lobby:28999" gives 28999, while "lobby" and
// "lobby:70000" both give 0, which stands for no usable port.
uint16_t DAVOZHostInfo::GetPort() {
    LinkableLock hold(this);
    const char* name = GetName() != nullptr ? GetName() : "";
    const char* colon = std::strrchr(name, ':');
    if (colon == nullptr) return 0;
    const long port = std::strtol(colon + 1, nullptr, 10);
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

float DAVOZHostInfo::GetAge() {
    LinkableLock hold(this);
    return static_cast<float>(getDAVOZMonotonicMs() - lastSeenMs_) / 1000.0f;
}

// The age is kept as a moment on the monotonic clock, so it grows without being updated.
// SetAge(2.5) at clock 10000 stores 7500, and GetAge at 11000 returns 3.5. A value that is not
// finite counts as 0.
void DAVOZHostInfo::SetAge(float seconds) {
    LinkableLock hold(this);
    const double s = std::isfinite(seconds) ? static_cast<double>(seconds) : 0.0;
    lastSeenMs_ = getDAVOZMonotonicMs() - static_cast<int64_t>(s * 1000.0);
}

uint32_t DAVOZHostInfo::GetSender() {
    LinkableLock hold(this);
    return sender_;
}

// The address is in host byte order, with the first dotted part in the top byte; BelowSenderLimit
// counts hosts by it.
void DAVOZHostInfo::SetSender(uint32_t address) {
    LinkableLock hold(this);
    sender_ = address;
}

// ---- DAVOZHostInfoList --------------------------------------------------------------------

Variable* DAVOZHostInfoList::CreateVariable(const char* name) { return new DAVOZHostInfo(name); }

DAVOZHostInfo* DAVOZHostInfoList::GetHostAt(int32_t index) { return dynamic_cast<DAVOZHostInfo*>(GetAt(index)); }

DAVOZHostInfo* DAVOZHostInfoList::FindHost(const char* name) { return dynamic_cast<DAVOZHostInfo*>(Find(name)); }

// ---- DAVOZListener ------------------------------------------------------------------------

DAVOZListener::DAVOZListener(DataConduit* conduit) : events_("events"), hosts_("hosts") { SetConduit(conduit); }

DAVOZListener::~DAVOZListener() {
    LinkableLock hold(this);
    // The manager holds a pointer to events_ and reads from the conduit, so it goes first. The
    // conduit belongs to the caller and is not deleted here.
    if (manager_ != nullptr) {
        manager_->Reset();
        delete manager_;
        manager_ = nullptr;
    }
    events_.DeleteAll();
}

DataConduit* DAVOZListener::GetConduit() {
    LinkableLock hold(this);
    return conduit_;
}

DAVOZConnectionManager* DAVOZListener::GetConnectionManager() {
    LinkableLock hold(this);
    return manager_;
}

void DAVOZListener::SetConduit(DataConduit* conduit) {
    LinkableLock hold(this);
    if (manager_ != nullptr) {
        manager_->Reset();
        delete manager_;
        manager_ = nullptr;
    }
    conduit_ = conduit;
    if (conduit == nullptr) return;
    // Events left from the previous conduit are discarded, since TakeAnnouncements would credit
    // them to a sender of the new one.
    events_.DeleteAll();
    manager_ = new DAVOZConnectionManager(nullptr);
    manager_->SetAckMode(DAVOZ_MODE_UNACKNOWLEDGED);
    manager_->SetEventQueue(&events_);
    manager_->Attach(conduit);
}

const char* DAVOZListener::GetFilter() {
    LinkableLock hold(this);
    return hasFilter_ ? filter_.c_str() : nullptr;
}

void DAVOZListener::SetFilter(const char* text) {
    LinkableLock hold(this);
    // The flag keeps "no filter" apart from an empty filter, which still demands a matching text
    // in each announcement.
    hasFilter_ = text != nullptr;
    filter_ = hasFilter_ ? text : "";
}

DAVOZHostInfoList* DAVOZListener::GetHosts() { return &hosts_; }

namespace {
constexpr int64_t kRefusalLogGapMs = 10000;
const char* const kListenerSource = "DAVOZLib\\davoz\\DAVOZListener";

std::string dottedOf(uint32_t address) {
    // Four groups of three digits, three dots and the NUL take exactly 16 characters.
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}
}  // namespace

void DAVOZListener::SetAllowedRegistrars(const std::vector<uint32_t>& addresses) {
    LinkableLock hold(this);
    allowed_ = addresses;
}

void DAVOZListener::SetAgeLimit(float seconds) {
    LinkableLock hold(this);
    // Zero, negative and non-finite limits fall back to the default, so Poll does not expire hosts
    // the moment they are announced.
    ageLimitS_ = std::isfinite(seconds) && seconds > 0.0f ? seconds : DAVOZ_HOST_AGE_LIMIT_S;
}

uint64_t DAVOZListener::GetRefusedCount() {
    LinkableLock hold(this);
    return refused_;
}

// Counts each refusal but warns at most once in ten seconds. With refusals at 0, 3 and 12 seconds
// the first warns with a count of 1, the second is silent, and the third warns with a count of 2.
// The lock is held by the caller, and name must not be null.
void DAVOZListener::Refuse(const char* what, uint32_t sender, const char* name) {
    ++refused_;
    ++refusedUnsaid_;
    const int64_t now = getDAVOZMonotonicMs();
    if (refusalSaid_ && now - lastRefusalLogMs_ < kRefusalLogGapMs && now >= lastRefusalLogMs_) return;
    // The name comes from the network: only its first 64 characters are shown.
    CSLOG(com_kelmo::CSLOG_WARNING, kListenerSource)
        << "DAVOZ announcement from " << dottedOf(sender) << " naming [" << std::string(name).substr(0, 64)
        << "] refused: " << what << " (" << refusedUnsaid_ << " refused since the last warning)";
    refusalSaid_ = true;
    lastRefusalLogMs_ = now;
    refusedUnsaid_ = 0;
}

// Tells whether this sender may have one more host listed. The address is warned about once and
// then remembered in sendersAtLimit_; the memory is cleared when it next asks while below the
// limit, so a later excess is reported afresh.
bool DAVOZListener::BelowSenderLimit(uint32_t sender, const char* name) {
    int32_t listed = 0;
    for (int32_t i = 0; i < hosts_.GetCount(); ++i) {
        DAVOZHostInfo* host = hosts_.GetHostAt(i);
        if (host != nullptr && host->GetSender() == sender) ++listed;
    }
    const auto said = std::find(sendersAtLimit_.begin(), sendersAtLimit_.end(), sender);
    if (listed < DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER) {
        if (said != sendersAtLimit_.end()) sendersAtLimit_.erase(said);
        return true;
    }
    ++refused_;
    // The memory of warned addresses is bounded as well; once it is full, further senders are
    // refused and counted without a warning.
    if (said == sendersAtLimit_.end() && sendersAtLimit_.size() < static_cast<size_t>(DAVOZ_LISTENER_MAX_HOSTS)) {
        sendersAtLimit_.push_back(sender);
        CSLOG(com_kelmo::CSLOG_WARNING, kListenerSource)
            << "DAVOZ announcement from " << dottedOf(sender) << " naming [" << std::string(name).substr(0, 64)
            << "] refused: that address announces " << DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER
            << " hosts already (the most one address may have listed)";
    }
    return false;
}

void DAVOZListener::HandleAnnouncement(DAVOZEvent* event, uint32_t sender) {
    DAVOZEventArgumentList* arguments = event->GetArguments();
    if (arguments == nullptr) return;
    // Argument 0 is the host's address, 1 its description and 2 the filter text. The filter comes
    // first, so announcements meant for other listeners are dropped without being counted as
    // refusals.
    if (hasFilter_) {
        DAVOZPacket* filter = arguments->GetAt(2);
        const char* text = filter != nullptr ? filter->GetString() : nullptr;
        if (text == nullptr || compareDAVOZNames(text, filter_.c_str()) != 0) return;
    }
    DAVOZPacket* address = arguments->GetAt(0);
    const char* name = address != nullptr ? address->GetString() : nullptr;
    if (name == nullptr) return;
    // A sender of 0 means that the conduit does not report one, so there is nothing to compare
    // with and the per-sender checks are skipped.
    if (sender != 0) {
        // The registrar named must be the announcing host, or one the allow-list names.
        const char* colon = std::strchr(name, ':');
        const std::string host(name, colon != nullptr ? static_cast<size_t>(colon - name) : std::strlen(name));
        in_addr parsed{};
        // Just a numeric IPv4 address parses here; a host name is refused, as it cannot be
        // compared with the sender without a lookup.
        const bool dotted = ::inet_pton(AF_INET, host.c_str(), &parsed) == 1;
        const uint32_t named = dotted ? ntohl(parsed.s_addr) : 0;
        if (!dotted || (named != sender && std::find(allowed_.begin(), allowed_.end(), named) == allowed_.end())) {
            Refuse("the registrar is not the announcing host", sender, name);
            return;
        }
    }
    // The look-up precedes the limits, so a host already listed is still refreshed when the list
    // or its sender's share is full.
    auto* host = dynamic_cast<DAVOZHostInfo*>(hosts_.Find(name));
    if (host == nullptr) {
        if (hosts_.GetCount() >= DAVOZ_LISTENER_MAX_HOSTS) {
            Refuse("the host list is full", sender, name);
            return;
        }
        if (sender != 0 && !BelowSenderLimit(sender, name)) return;
        host = dynamic_cast<DAVOZHostInfo*>(hosts_.FindOrCreate(name));
        // Set on creation and not on refresh: the host keeps counting against the address that
        // first announced it.
        if (host != nullptr) host->SetSender(sender);
    }
    if (host == nullptr) return;
    // An announcement without a description argument leaves the earlier description in place.
    if (DAVOZPacket* description = arguments->GetAt(1)) host->SetDescription(description->GetString());
    host->SetAge(0.0f);
}

// Counts announcements per sender in fixed windows: a window opens with the sender's first
// announcement, and the first one after it has run out opens the next. Those beyond the allowance
// are cut before their arguments are looked at.
bool DAVOZListener::WithinSenderBudget(uint32_t sender) {
    if (sender == 0) return true;
    const int64_t now = getDAVOZMonotonicMs();
    auto at = std::find_if(budgets_.begin(), budgets_.end(), [&](const SenderBudget& b) { return b.sender == sender; });
    if (at == budgets_.end()) {
        // Past the most senders kept, the one idle longest makes room (its count starts again).
        if (budgets_.size() >= static_cast<size_t>(DAVOZ_LISTENER_MAX_HOSTS)) {
            at = std::min_element(budgets_.begin(), budgets_.end(),
                                  [](const SenderBudget& a, const SenderBudget& b) { return a.windowStartMs < b.windowStartMs; });
            *at = SenderBudget{};
            at->sender = sender;
        } else {
            budgets_.push_back(SenderBudget{});
            // Taken anew because push_back may move the elements and invalidate earlier iterators.
            at = budgets_.end() - 1;
            at->sender = sender;
        }
        at->windowStartMs = now;
    }
    // A clock reading before the window's start also opens a new window, so a sender cannot stay
    // cut off by it.
    if (now - at->windowStartMs >= DAVOZ_LISTENER_BUDGET_WINDOW_MS || now < at->windowStartMs) {
        at->windowStartMs = now;
        at->used = 0;
    }
    if (at->used < DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER) {
        ++at->used;
        return true;
    }
    ++at->cut;
    ++at->cutUnsaid;
    ++cut_;
    // A saidMs of 0 means no warning yet, so the first cut is reported at once; later ones add up
    // in cutUnsaid until the next warning is due.
    if (at->saidMs == 0 || now - at->saidMs >= DAVOZ_LISTENER_CUT_SAID_EVERY_MS || now < at->saidMs) {
        CSLOG(com_kelmo::CSLOG_WARNING, kListenerSource)
            << "DAVOZ announcements from " << dottedOf(sender) << " cut: more than "
            << DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER << " a second from one address (" << at->cutUnsaid
            << " cut since " << (at->saidMs == 0 ? "it began" : "the last warning") << "; said once every "
            << DAVOZ_LISTENER_CUT_SAID_EVERY_MS / 1000 << " s while it lasts)";
        at->saidMs = now;
        at->cutUnsaid = 0;
    }
    return false;
}

uint64_t DAVOZListener::GetCutCount() {
    LinkableLock hold(this);
    return cut_;
}

void DAVOZListener::TakeAnnouncements() {
    auto* datagrams = dynamic_cast<DatagramConduit*>(conduit_);
    // The conduit remembers just the last sender, so this has to run after each read; waiting for
    // several reads would credit their events to the wrong address.
    const uint32_t sender = datagrams != nullptr ? datagrams->GetLastSenderAddress() : 0;
    while (auto* event = dynamic_cast<DAVOZEvent*>(events_.GetFirst())) {
        events_.Remove(event);
        // The id is tested first, so other events do not use up the sender's budget. Each event is
        // deleted here either way, since the queue's owner has that duty.
        if (event->GetId() == DAVOZ_ANNOUNCE_EVENT && WithinSenderBudget(sender)) HandleAnnouncement(event, sender);
        delete event;
    }
}

void DAVOZListener::Drain() {
    LinkableLock hold(this);
    auto* socket = dynamic_cast<InternetConduit*>(conduit_);
    // One read takes at most one datagram: read while the socket has more (bounded, so that a
    // flood cannot hold the caller), then take the announcements of each read with its sender.
    const bool datagrams = dynamic_cast<DatagramConduit*>(conduit_) != nullptr;
    for (int i = 0; manager_ != nullptr && i < DAVOZ_LISTENER_READS_PER_POLL; ++i) {
        // Asked before the read: input seen now means that another datagram may be waiting behind
        // the one about to be taken.
        const bool more = socket != nullptr && socket->HasInput();
        manager_->ReceivePacket();
        TakeAnnouncements();
        const bool quiet = manager_->IsQuiet();
        // A datagram read whole whose bytes made no packet is garbage: dropped here, it cannot
        // swallow the frame of the next datagram.
        if (quiet && datagrams && !socket->HasBufferedInput()) manager_->DropHeldInput();
        // Both conditions are needed. A garbage datagram leaves the connection quiet while others
        // still wait, and an empty socket may still leave further packets in the bytes already
        // held.
        if (!more && quiet) break;
    }
}

void DAVOZListener::Poll() {
    LinkableLock hold(this);
    // Draining first sets the age of hosts just heard from to zero, so a renewal that was waiting
    // in the socket saves its host from removal below.
    Drain();
    for (int32_t i = 0; i < hosts_.GetCount();) {
        DAVOZHostInfo* host = hosts_.GetHostAt(i);
        if (host != nullptr && host->GetAge() >= ageLimitS_) {
            // The index stays put after a removal because the next host moves into this place. A
            // host that is also in another list survives; otherwise pointers to it obtained
            // earlier become invalid.
            hosts_.Remove(host);
            if (host->GetMembershipCount() == 0) delete host;
        } else {
            ++i;
        }
    }
}

// ---- DAVOZNetworkListener -----------------------------------------------------------------

DAVOZNetworkListener::DAVOZNetworkListener(const char* group, uint16_t port)
    : DAVOZNetworkListener(group, port, nullptr) {}

DAVOZNetworkListener::DAVOZNetworkListener(const char* group, uint16_t port, const char* interfaceAddress)
    : DAVOZListener(nullptr), hasGroup_(group != nullptr) {
    // The group and the interface have to be stored before SetPort, which opens the conduit from
    // them.
    if (hasGroup_) group_ = group;
    if (interfaceAddress != nullptr) interface_ = interfaceAddress;
    SetPort(port);
}

DAVOZNetworkListener::~DAVOZNetworkListener() {
    LinkableLock hold(this);
    // The base destructor runs after this one and would reset a manager still attached to a
    // deleted conduit, so the manager is removed here first.
    SetConduit(nullptr);
    DropOwnConduit();
}

// The caller holds the lock and has already called SetConduit(nullptr), so no manager still reads
// from the conduit.
void DAVOZNetworkListener::DropOwnConduit() {
    if (multicast_ != nullptr) {
        multicast_->Close();
        delete multicast_;
        multicast_ = nullptr;
    }
}

const char* DAVOZNetworkListener::GetGroup() {
    LinkableLock hold(this);
    return hasGroup_ ? group_.c_str() : nullptr;
}

uint16_t DAVOZNetworkListener::GetPort() {
    LinkableLock hold(this);
    return port_;
}

bool DAVOZNetworkListener::IsOpen() {
    LinkableLock hold(this);
    return open_;
}

void DAVOZNetworkListener::SetGroup(const char* group) {
    LinkableLock hold(this);
    hasGroup_ = group != nullptr;
    group_ = hasGroup_ ? group : "";
    // Reopens on the current port, which leaves the old group; a null group leaves the listener
    // without a conduit.
    SetPort(port_);
}

// Closes and reopens even when the port is unchanged. Hosts already listed stay until Poll finds
// them too old.
void DAVOZNetworkListener::SetPort(uint16_t port) {
    LinkableLock hold(this);
    // The manager goes before the conduit it reads from.
    SetConduit(nullptr);
    DropOwnConduit();
    open_ = false;
    if (hasGroup_ && port != 0) {
        multicast_ = new MulticastConduit(port);
        if (!interface_.empty()) multicast_->SetBindAddress(interface_.c_str());
        open_ = multicast_->Open(group_.c_str());
    }
    // Attached even when Open failed, so IsOpen is the way to tell. With no group or port 0 the
    // pointer is null and Drain has no manager to run.
    SetConduit(multicast_);
    port_ = port;
}

// Returns -1 just for a null interface address. A group other than the current one, a listener
// without a conduit and an attempted join all give 0, so the result does not tell whether the
// group was joined. A null group stands for the current one.
int DAVOZNetworkListener::JoinOnInterface(const char* group, const char* interfaceAddress) {
    LinkableLock hold(this);
    if (interfaceAddress == nullptr) {
        CS_ARGCHECK_TRACE("DAVOZLib\\davoz\\DAVOZNetworkListener");
        return -1;
    }
    if (group != nullptr && (!hasGroup_ || group_ != group)) return 0;
    if (multicast_ != nullptr && hasGroup_) {
        multicast_->JoinGroupOnInterface(multicast_->GetSocket(), group_.c_str(), interfaceAddress);
    }
    return 0;
}

const char* DAVOZNetworkListener::GetHostAddress(DAVOZHostInfo* host) {
    return host != nullptr ? host->GetHost() : nullptr;
}

uint16_t DAVOZNetworkListener::GetHostPort(DAVOZHostInfo* host) { return host != nullptr ? host->GetPort() : 0; }

}  // namespace davoz
