// Host discovery. Simulator hosts announce themselves with event 1013 on an IP multicast group
// (arguments: 0 the address text "a.b.c.d:port", 1 a description, 2 a text matched against the
// listener's filter). DAVOZListener keeps the hosts heard, each a DAVOZHostInfo; a host not heard
// from for the age limit (20 s) drops out at the next Poll. DAVOZNetworkListener receives on a
// MulticastConduit. Any host on the network can announce itself: the list says who announced,
// not who is genuine. On a datagram conduit an announcement must name the host it came from
// (the address text's dotted host equals the datagram's source) unless that host is on the
// listener's allow-list; others are refused with a WARNING (at most one per 10 s, the rest
// counted into it). Each Drain (and each Poll) reads up to DAVOZ_LISTENER_READS_PER_POLL
// datagrams, so that the socket is emptied; the owner drains it often enough (every 20 ms) that
// the kernel keeps every datagram of a flood. Each address has a budget of
// DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER announcements a second (a host announces about once a
// second); what it sends beyond is read and cut before it is taken, so that one fast address
// costs no other host its announcements; the cut is said with one WARNING per address, again at
// most every DAVOZ_LISTENER_CUT_SAID_EVERY_MS with the count cut meanwhile. At most
// DAVOZ_LISTENER_MAX_HOSTS hosts are kept, and at most
// DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER of them announced from one address (a host that announces
// more is refused with one WARNING, said again only after it has fallen below the limit).
#pragma once

#include "DAVOZConnectionManager.h"
#include "DatagramConduit.h"
#include "Variable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace davoz {

constexpr uint16_t DAVOZ_ANNOUNCE_EVENT = 1013;
constexpr float DAVOZ_HOST_AGE_LIMIT_S = 20.0f;
constexpr int DAVOZ_LISTENER_READS_PER_POLL = 4096;
constexpr int32_t DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER = 64;  // a second, from one address
constexpr int64_t DAVOZ_LISTENER_BUDGET_WINDOW_MS = 1000;
constexpr int64_t DAVOZ_LISTENER_CUT_SAID_EVERY_MS = 10000;
constexpr int32_t DAVOZ_LISTENER_MAX_HOSTS = 256;
constexpr int32_t DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER = 16;

class DAVOZHostInfo : public Variable {
public:
    explicit DAVOZHostInfo(const char* address);

    virtual const char* GetAddress();
    virtual bool SetAddress(const char* address);
    virtual const char* GetDescription();
    // The text value and the attribute "HOST_DESC".
    virtual bool SetDescription(const char* text);
    // The name up to the first ':' (all of it without one), at most 255 characters.
    virtual const char* GetHost();
    // The number after the last ':' as 16 bits; 0 without ':' or without a number there.
    virtual uint16_t GetPort();
    virtual float GetAge();  // seconds since last seen
    virtual void SetAge(float seconds);
    // The address (IPv4, host order) the host's first announcement came from; 0 when unknown.
    uint32_t GetSender();
    void SetSender(uint32_t address);

private:
    int64_t lastSeenMs_;
    uint32_t sender_ = 0;
    std::string host_;
};

class DAVOZHostInfoList : public VariableList {
public:
    explicit DAVOZHostInfoList(const char* name = nullptr) : VariableList(name) {}
    Variable* CreateVariable(const char* name) override;
    virtual DAVOZHostInfo* GetHostAt(int32_t index);
    virtual DAVOZHostInfo* FindHost(const char* name);
};

class DAVOZListener : public LinkableObject {
public:
    explicit DAVOZListener(DataConduit* conduit);
    ~DAVOZListener() override;

    virtual DataConduit* GetConduit();
    // Replaces the connection manager: a new one (ack mode 1) on the conduit, or none.
    virtual void SetConduit(DataConduit* conduit);
    virtual const char* GetFilter();
    virtual void SetFilter(const char* text);
    virtual DAVOZHostInfoList* GetHosts();
    // Receives what waits (at most DAVOZ_LISTENER_READS_PER_POLL reads), takes every announcement
    // and drops hosts at the age limit.
    virtual void Poll();
    // Receives what waits (at most DAVOZ_LISTENER_READS_PER_POLL reads) and takes the
    // announcements within each address's budget; ages nothing.
    void Drain();
    // Announcements cut so far for coming beyond their address's budget.
    uint64_t GetCutCount();
    // Hosts (IPv4, host order) an announcement may name although it came from another address.
    void SetAllowedRegistrars(const std::vector<uint32_t>& addresses);
    // Seconds without an announcement after which a host is dropped (20 unless set; values that
    // are not finite or not above 0 restore 20).
    void SetAgeLimit(float seconds);
    // Announcements refused so far (another host named, or the host list full).
    uint64_t GetRefusedCount();
    DAVOZConnectionManager* GetConnectionManager();

protected:
    // sender: the datagram's source (host order), 0 when the conduit cannot tell.
    void HandleAnnouncement(DAVOZEvent* event, uint32_t sender);
    void TakeAnnouncements();
    void Refuse(const char* what, uint32_t sender, const char* name);
    // Whether `sender` may have one more host listed; refuses (one WARNING a sender) when not.
    bool BelowSenderLimit(uint32_t sender, const char* name);
    // Whether one more announcement from `sender` is within its budget of this second; counts
    // and says the cut when not.
    bool WithinSenderBudget(uint32_t sender);
    // Closes and deletes the conduit that this listener made (the network listener's).
    virtual void DropOwnConduit() {}

    DataConduit* conduit_ = nullptr;
    DAVOZConnectionManager* manager_ = nullptr;
    DoubleLinkedList events_;
    DAVOZHostInfoList hosts_;
    float ageLimitS_ = DAVOZ_HOST_AGE_LIMIT_S;
    std::string filter_;
    bool hasFilter_ = false;
    std::vector<uint32_t> allowed_;
    uint64_t refused_ = 0;
    uint64_t refusedUnsaid_ = 0;
    int64_t lastRefusalLogMs_ = 0;
    bool refusalSaid_ = false;
    std::vector<uint32_t> sendersAtLimit_;  // told once each that they announce too many hosts
    struct SenderBudget {
        uint32_t sender = 0;
        int64_t windowStartMs = 0;
        int32_t used = 0;
        uint64_t cut = 0;
        uint64_t cutUnsaid = 0;
        int64_t saidMs = 0;  // 0: not said yet
    };
    std::vector<SenderBudget> budgets_;  // at most DAVOZ_LISTENER_MAX_HOSTS senders
    uint64_t cut_ = 0;
};

class DAVOZNetworkListener : public DAVOZListener {
public:
    DAVOZNetworkListener(const char* group, uint16_t port);
    // Same, joining the group on the interface with this dotted address (null: any).
    DAVOZNetworkListener(const char* group, uint16_t port, const char* interfaceAddress);
    ~DAVOZNetworkListener() override;

    virtual const char* GetGroup();
    virtual uint16_t GetPort();
    virtual void SetGroup(const char* group);
    virtual void SetPort(uint16_t port);
    // 0, or -1 for a null interface; a group other than the listener's changes nothing.
    virtual int JoinOnInterface(const char* group, const char* interfaceAddress);
    virtual const char* GetHostAddress(DAVOZHostInfo* host);
    virtual uint16_t GetHostPort(DAVOZHostInfo* host);
    // Whether the last SetGroup/SetPort opened the multicast conduit.
    bool IsOpen();

protected:
    void DropOwnConduit() override;

private:
    std::string group_;
    bool hasGroup_ = false;
    uint16_t port_ = 0;
    std::string interface_;
    MulticastConduit* multicast_ = nullptr;  // owned
    bool open_ = false;
};

}  // namespace davoz
