// UDP conduits. A DatagramConduit opened with an address sends to that address at the port; one
// opened without an address binds to the port, counts as connected and answers the sender of the
// last datagram it received. A shared conduit (address reuse, non-blocking, broadcast) may share
// its port with other sockets. MulticastConduit receives a group at the port on any local address
// and sends to the group, joining it on the bind address (or a given interface) with loopback on
// and a time-to-live of 24.
#pragma once

#include "InternetConduit.h"

#include <netinet/in.h>

#include <string>

namespace davoz {

constexpr int DAVOZ_MULTICAST_TTL = 24;

class DatagramConduit : public InternetConduit {
public:
    explicit DatagramConduit(uint16_t port);
    ~DatagramConduit() override;

    bool Open(const char* address) override;
    // Server: true once open. Otherwise: a peer address is known.
    bool IsConnected() override;
    virtual bool IsShared();
    // Sets the shared flag, then opens.
    virtual bool OpenShared(const char* address);
    // The IPv4 source (host order) of the last datagram received; 0 before the first.
    uint32_t GetLastSenderAddress();

protected:
    int CreateSocket() override;
    bool NeedsBind(const char* address) override;
    bool Bind(int socket, uint32_t bindAddress, uint16_t port) override;
    int RawRead(void* buffer, int length) override;
    int RawWrite(const void* bytes, int length) override;

    bool shared_ = false;
    uint32_t lastSender_ = 0;  // host order
};

class MulticastConduit : public DatagramConduit {
public:
    explicit MulticastConduit(uint16_t port);
    ~MulticastConduit() override;

    // Opens on the group (dotted multicast address) and joins it; false when either fails.
    bool Open(const char* group) override;
    // Leaves the group, then closes.
    bool Close() override;
    virtual bool JoinGroup(int socket, const char* group);
    virtual bool JoinGroupOnInterface(int socket, const char* group, const char* interfaceText);
    virtual bool LeaveGroup(int socket, const char* group);
    // The group address and the bind address as interface.
    virtual bool MakeMembership(const char* group, ip_mreq* membership);
    const char* GetGroupText();

protected:
    // Any local address at the port: a socket bound to one unicast address would not receive the
    // group's datagrams. The bind address chooses the interface instead.
    bool Bind(int socket, uint32_t bindAddress, uint16_t port) override;

private:
    std::string groupText_;
    bool hasGroup_ = false;
};

}  // namespace davoz
