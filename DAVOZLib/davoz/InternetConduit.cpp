/*
 * Buffers bytes between the caller and a socket and runs the common open and close sequence, while
 * creating the socket and moving its bytes are left to derived conduits. Read empties the receive
 * buffer before asking RawRead for more; Write fills the send buffer, which Flush hands to
 * RawWrite once it is full or its oldest byte has waited for the write delay. No timer here pushes
 * held bytes, so callers have to keep calling Read, Write or one of the flush methods.
 */
#include "InternetConduit.h"

#include "DAVOZRuntime.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace davoz {

// Stores the address in network byte order. Dotted text is tried first and needs no lookup; a host
// name goes through getaddrinfo, which can block while it resolves.
bool resolveDAVOZAddress(const char* text, uint32_t* address) {
    if (text == nullptr || address == nullptr) return false;
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) == 1) {
        *address = a.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

InternetConduit::InternetConduit(uint16_t port)
    : sendBuffer_(DAVOZ_CONDUIT_SEND_BUFFER), receiveBuffer_(DAVOZ_CONDUIT_RECEIVE_BUFFER), port_(port) {
    peer_.sin_family = AF_INET;
}

InternetConduit::~InternetConduit() { CloseSocket(); }

void InternetConduit::CloseSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

bool InternetConduit::Open(const char* address) {
    LinkableLock hold(this);
    StoreAddress(address);
    // A socket already held is kept, which is how AdoptSocket passes its descriptor through this
    // path.
    if (socket_ < 0) socket_ = CreateSocket();
    bool ok = socket_ >= 0 && ConfigureSocket(socket_);
    if (ok && NeedsBind(address)) ok = Bind(socket_, bindAddress_, port_);
    if (ok && address != nullptr) {
        uint32_t resolved = 0;
        ok = resolveDAVOZAddress(address, &resolved);
        if (ok) {
            peer_ = sockaddr_in{};
            peer_.sin_family = AF_INET;
            peer_.sin_port = htons(port_);
            peer_.sin_addr.s_addr = resolved;
            ok = StartClient(socket_);
        }
    } else if (ok) {
        server_ = true;
        // Port 0 lets the kernel pick one at bind time; reading it back makes GetPort and a later
        // Open use the actual port.
        if (port_ == 0) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) == 0) port_ = ntohs(local.sin_port);
        }
        peer_ = sockaddr_in{};
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(port_);
        ok = StartServer(socket_);
    }
    // A failed step gives up the socket, an adopted one included.
    if (!ok) {
        CloseSocket();
        connected_ = false;
        server_ = false;
    }
    return ok;
}

bool InternetConduit::Close() {
    LinkableLock hold(this);
    const bool wasOpen = socket_ >= 0;
    CloseSocket();
    connected_ = false;
    server_ = false;
    // Unsent and unread bytes are discarded, while port, peer and bind address remain for a later
    // Open.
    sendHeld_ = sendWritten_ = 0;
    receiveHeld_ = receiveHandedOut_ = 0;
    return wasOpen;
}

int InternetConduit::Read(void* buffer, int length) {
    LinkableLock hold(this);
    int copied = 0;
    if (buffer != nullptr && length > 0) {
        // The socket is asked only when nothing is held. With 100 bytes held, two reads of 60
        // return 60 and then 40, and the second resets both counters so that the next read goes to
        // the socket.
        if (receiveHeld_ == 0) {
            const int n = RawRead(receiveBuffer_.data(), static_cast<int>(receiveBuffer_.size()));
            if (n > 0) receiveHeld_ = std::min(n, static_cast<int>(receiveBuffer_.size()));
        }
        copied = std::min(length, receiveHeld_ - receiveHandedOut_);
        if (copied > 0) {
            std::memcpy(buffer, receiveBuffer_.data() + receiveHandedOut_, static_cast<size_t>(copied));
            receiveHandedOut_ += copied;
        }
        if (receiveHandedOut_ >= receiveHeld_) receiveHeld_ = receiveHandedOut_ = 0;
    }
    // Reading also drives sending, so a caller that just polls for input still gets its delayed
    // writes out.
    Flush();
    return copied;
}

int InternetConduit::Write(const void* bytes, int length) {
    LinkableLock hold(this);
    int accepted = 0;
    if (bytes != nullptr && length > 0) {
        // Room is counted from sendHeld_, which includes bytes already sent, so space comes back
        // when the whole buffer has gone out. With 10 bytes of room, a write of 16 takes 10 and
        // the caller must offer the other 6 again.
        accepted = std::min(length, static_cast<int>(sendBuffer_.size()) - sendHeld_);
        if (accepted > 0) {
            // Timed from the first byte, so later writes do not push the deadline back.
            if (sendHeld_ == 0) firstBufferedMs_ = getDAVOZMonotonicMs();
            std::memcpy(sendBuffer_.data() + sendHeld_, bytes, static_cast<size_t>(accepted));
            sendHeld_ += accepted;
        }
    }
    Flush();
    return accepted;
}

void InternetConduit::Flush() {
    LinkableLock hold(this);
    if (sendHeld_ == 0) return;
    // A full buffer skips the delay. With a delay of 20 ms and a first byte at 1000, a call at
    // 1015 returns and one at 1020 writes.
    if (sendHeld_ < static_cast<int>(sendBuffer_.size())) {
        const int64_t now = getDAVOZMonotonicMs();
        // A clock that went back counts as the delay having passed.
        if (now >= firstBufferedMs_ && now - firstBufferedMs_ < writeDelayMs_) return;
    }
    const int n = RawWrite(sendBuffer_.data() + sendWritten_, sendHeld_ - sendWritten_);
    if (n > 0) sendWritten_ += n;
    if (sendWritten_ >= sendHeld_) sendHeld_ = sendWritten_ = 0;
}

// Sends without regard to the write delay, in a single attempt; false means bytes remain and the
// caller has to try again.
bool InternetConduit::FlushHeld() {
    LinkableLock hold(this);
    if (sendHeld_ == 0) return true;
    const int n = RawWrite(sendBuffer_.data() + sendWritten_, sendHeld_ - sendWritten_);
    if (n > 0) sendWritten_ += n;
    if (sendWritten_ >= sendHeld_) sendHeld_ = sendWritten_ = 0;
    return sendHeld_ == 0;
}

int InternetConduit::GetSocket() {
    LinkableLock hold(this);
    return socket_;
}

bool InternetConduit::AdoptSocket(int socket) {
    LinkableLock hold(this);
    if (socket < 0) return false;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Checked before the current socket is closed, so a bad descriptor changes nothing here.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    CloseSocket();
    socket_ = socket;
    port_ = ntohs(local.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return Open(text);
}

bool InternetConduit::IsServer() {
    LinkableLock hold(this);
    return server_;
}

const char* InternetConduit::GetBindAddressText() {
    LinkableLock hold(this);
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = bindAddress_;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    // Kept in a member so that the returned pointer outlives the call; the next call overwrites
    // the text.
    bindText_ = text;
    return bindText_.c_str();
}

bool InternetConduit::SetBindAddress(const char* dotted) {
    LinkableLock hold(this);
    if (dotted == nullptr) {
        bindAddress_ = 0;
        return true;
    }
    in_addr a{};
    if (::inet_pton(AF_INET, dotted, &a) != 1) return false;
    bindAddress_ = a.s_addr;
    return true;
}

uint16_t InternetConduit::GetPort() {
    LinkableLock hold(this);
    return port_;
}

// Takes effect at the next Open; a socket already bound keeps its port.
void InternetConduit::SetPort(uint16_t port) {
    LinkableLock hold(this);
    port_ = port;
}

const char* InternetConduit::GetPeerAddressText() {
    LinkableLock hold(this);
    if (server_) return nullptr;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer_.sin_addr, text, sizeof text);
    peerText_ = text;
    return peerText_.c_str();
}

const char* InternetConduit::GetLocalHostAddressText() {
    LinkableLock hold(this);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return nullptr;
    uint32_t address = 0;
    if (!resolveDAVOZAddress(host, &address)) return nullptr;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    localHostText_ = text;
    return localHostText_.c_str();
}

bool InternetConduit::IsConnected() {
    LinkableLock hold(this);
    return connected_;
}

int32_t InternetConduit::GetWriteDelay() {
    LinkableLock hold(this);
    return writeDelayMs_;
}

void InternetConduit::SetWriteDelay(int32_t ms) {
    LinkableLock hold(this);
    // A delay of 0 makes Flush try to write on every call that finds bytes held.
    writeDelayMs_ = ms > 0 ? ms : 0;
}

// Without an override, Open fails unless a socket is already held.
int InternetConduit::CreateSocket() { return -1; }

bool InternetConduit::ConfigureSocket(int socket) { return socket >= 0; }

bool InternetConduit::NeedsBind(const char* address) { return address == nullptr; }

bool InternetConduit::Bind(int socket, uint32_t bindAddress, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = bindAddress;
    return ::bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool InternetConduit::StartServer(int socket) {
    (void)socket;
    return true;
}

bool InternetConduit::StartClient(int socket) {
    (void)socket;
    return true;
}

namespace {
bool ready(int socket, short events) {
    if (socket < 0) return false;
    pollfd p{socket, events, 0};
    // The timeout of 0 returns at once. A hangup or error counts as ready, so that the next read
    // or write meets it instead of the conduit waiting for ever.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}
}  // namespace

bool InternetConduit::CanRead(int socket) { return ready(socket, POLLIN); }

bool InternetConduit::HasBufferedInput() {
    LinkableLock hold(this);
    return receiveHeld_ > receiveHandedOut_;
}

bool InternetConduit::HasInput() {
    LinkableLock hold(this);
    // Buffered bytes are checked first because poll knows nothing of data already taken off the
    // socket.
    return receiveHeld_ > receiveHandedOut_ || (socket_ >= 0 && CanRead(socket_));
}

bool InternetConduit::CanWrite(int socket) { return ready(socket, POLLOUT); }

int InternetConduit::RawRead(void* buffer, int length) {
    (void)buffer;
    (void)length;
    return 0;
}

int InternetConduit::RawWrite(const void* bytes, int length) {
    (void)bytes;
    (void)length;
    return 0;
}

}  // namespace davoz
