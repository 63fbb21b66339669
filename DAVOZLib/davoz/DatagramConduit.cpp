/*
 * Moves datagrams between one UDP socket and the buffers of InternetConduit, whose Open, Read and
 * Flush call the overrides here. Open runs CreateSocket, NeedsBind and Bind in that order, so the
 * shared flag has to be set before it. A read may set the peer that writes go to, so a conduit
 * opened without an address has nowhere to send until a datagram arrives. The multicast variant
 * joins its group once the socket is open and leaves it before closing.
 */
#include "DatagramConduit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace davoz {

DatagramConduit::DatagramConduit(uint16_t port) : InternetConduit(port) {}

DatagramConduit::~DatagramConduit() = default;

bool DatagramConduit::Open(const char* address) {
    LinkableLock hold(this);
    const bool ok = InternetConduit::Open(address);
    // The base class does not raise this flag on success, so it is raised here for a conduit
    // without an address; IsConnected reports it while the conduit is a server.
    if (ok && address == nullptr) connected_ = true;
    return ok;
}

bool DatagramConduit::IsConnected() {
    LinkableLock hold(this);
    if (server_) return connected_;
    return socket_ >= 0 && peer_.sin_addr.s_addr != 0;
}

uint32_t DatagramConduit::GetLastSenderAddress() {
    LinkableLock hold(this);
    return lastSender_;
}

bool DatagramConduit::IsShared() {
    LinkableLock hold(this);
    return shared_;
}

bool DatagramConduit::OpenShared(const char* address) {
    LinkableLock hold(this);
    shared_ = true;
    return Open(address);
}

int DatagramConduit::CreateSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// A shared conduit binds even when it has an address to send to, because it also has to receive
// what others send to the port.
bool DatagramConduit::NeedsBind(const char* address) { return shared_ || address == nullptr; }

bool DatagramConduit::Bind(int socket, uint32_t bindAddress, uint16_t port) {
    if (shared_) {
        const int one = 1;
        // Address reuse must be set before the bind below, since the kernel checks it when the
        // port is claimed.
        if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
        const int flags = ::fcntl(socket, F_GETFL, 0);
        if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return false;
    }
    return InternetConduit::Bind(socket, bindAddress, port);
}

// Takes one datagram per call; what exceeds length is cut off by the kernel and lost. An empty
// datagram returns 0 like no data, yet still updates the sender.
int DatagramConduit::RawRead(void* buffer, int length) {
    if (socket_ < 0 || !CanRead(socket_)) return 0;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer, static_cast<size_t>(length), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return 0;
    lastSender_ = fromLength >= sizeof from && from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    // A conduit opened without an address answers whoever sent last; one without a peer yet
    // takes the first sender.
    if ((server_ || peer_.sin_addr.s_addr == 0) && fromLength >= sizeof from && from.sin_family == AF_INET) {
        // The sender's port is taken over with its address, so replies go to the port it sent from
        // rather than to port_.
        peer_ = from;
    }
    return static_cast<int>(n);
}

// Sends the given bytes as one datagram, so writes gathered in the send buffer travel together. A
// result of 0, for no peer, a full socket or an error, leaves them in that buffer for the next
// flush to try again.
int DatagramConduit::RawWrite(const void* bytes, int length) {
    if (socket_ < 0 || peer_.sin_addr.s_addr == 0 || !CanWrite(socket_)) return 0;
    const ssize_t n = ::sendto(socket_, bytes, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    return n > 0 ? static_cast<int>(n) : 0;
}

// ---- MulticastConduit -----------------------------------------------------------------------

MulticastConduit::MulticastConduit(uint16_t port) : DatagramConduit(port) {}

MulticastConduit::~MulticastConduit() {
    if (socket_ >= 0 && hasGroup_) LeaveGroup(socket_, groupText_.c_str());
}

bool MulticastConduit::Open(const char* group) {
    LinkableLock hold(this);
    if (group == nullptr) return false;
    // Copied first because group may point into groupText_, which the next line overwrites, for
    // instance when the caller passes the result of GetGroupText.
    const std::string copy = group;
    groupText_ = copy;
    hasGroup_ = true;
    shared_ = true;
    bool ok = DatagramConduit::Open(copy.c_str()) && JoinGroup(socket_, copy.c_str());
    if (ok && bindAddress_ != 0) {
        in_addr itf{};
        itf.s_addr = bindAddress_;
        ok = ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) == 0;
    }
    if (!ok) {
        // The qualified call skips this class's Close and its LeaveGroup; closing the descriptor
        // ends any membership a half-finished open holds.
        InternetConduit::Close();
        hasGroup_ = false;
        groupText_.clear();
    }
    return ok;
}

bool MulticastConduit::Close() {
    LinkableLock hold(this);
    if (socket_ >= 0 && hasGroup_) LeaveGroup(socket_, groupText_.c_str());
    hasGroup_ = false;
    groupText_.clear();
    return DatagramConduit::Close();
}

bool MulticastConduit::MakeMembership(const char* group, ip_mreq* membership) {
    if (group == nullptr || membership == nullptr) return false;
    *membership = ip_mreq{};
    if (::inet_pton(AF_INET, group, &membership->imr_multiaddr) != 1) return false;
    membership->imr_interface.s_addr = bindAddress_;
    return true;
}

namespace {
bool joinWith(int socket, const ip_mreq& membership) {
    const unsigned char loop = 1;
    const unsigned char ttl = DAVOZ_MULTICAST_TTL;
    return ::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
           ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
           ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
}
}  // namespace

bool MulticastConduit::JoinGroup(int socket, const char* group) {
    LinkableLock hold(this);
    ip_mreq membership{};
    return socket >= 0 && MakeMembership(group, &membership) && joinWith(socket, membership);
}

bool MulticastConduit::JoinGroupOnInterface(int socket, const char* group, const char* interfaceText) {
    LinkableLock hold(this);
    ip_mreq membership{};
    if (socket < 0 || interfaceText == nullptr || !MakeMembership(group, &membership)) return false;
    if (::inet_pton(AF_INET, interfaceText, &membership.imr_interface) != 1) return false;
    return joinWith(socket, membership);
}

// Builds the same membership as JoinGroup, so the two match as long as the bind address has not
// changed since the join.
bool MulticastConduit::LeaveGroup(int socket, const char* group) {
    LinkableLock hold(this);
    ip_mreq membership{};
    return socket >= 0 && MakeMembership(group, &membership) &&
           ::setsockopt(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership) == 0;
}

const char* MulticastConduit::GetGroupText() {
    LinkableLock hold(this);
    return hasGroup_ ? groupText_.c_str() : nullptr;
}

bool MulticastConduit::Bind(int socket, uint32_t bindAddress, uint16_t port) {
    (void)bindAddress;
    return DatagramConduit::Bind(socket, 0, port);
}

}  // namespace davoz
