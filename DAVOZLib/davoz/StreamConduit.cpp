/*
 * Carries a byte stream over TCP, as a client or as a server that serves one accepted client at a
 * time. Connections are made lazily: reads, writes and IsConnected go through GetActiveSocket,
 * which accepts or connects when there is no connection yet. Raw transfers return 0 when nothing
 * can move and drop the connection on a real error. The persistent kind adds a timed reopen,
 * driven by its callers' Read, Write and IsConnected calls rather than by a thread, so it makes
 * progress only while it is used.
 */
#include "StreamConduit.h"

#include "CSLog.h"
#include "DAVOZRuntime.h"
#include "ORVATime.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace davoz {

namespace {
// Connects with a bounded wait; true when connected (also when it already was).
bool connectBounded(int socket, const sockaddr_in& peer) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    // Non-blocking mode makes connect return at once, so that poll can bound the wait; the old
    // flags are put back before returning.
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = false;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 || errno == EISCONN) {
        connected = true;
    } else if (errno == EINPROGRESS || errno == EALREADY) {
        // Real time, not the injectable clock: this bounds how long the caller is held.
        const int64_t deadline = getORVAMonotonicMs() + DAVOZ_CONNECT_WAIT_MS;
        for (;;) {
            const int64_t left = deadline - getORVAMonotonicMs();
            // Besides ending the wait, this keeps a negative time-out from poll, which would wait
            // without limit.
            if (left <= 0) break;
            pollfd p{socket, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            // A signal does not restart the full wait, because the time left is computed again
            // from the deadline.
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                // Writability only says that the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                connected = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                            (error == 0 || error == EISCONN);
            }
            break;
        }
    }
    ::fcntl(socket, F_SETFL, flags);
    return connected;
}
}  // namespace

StreamConduit::StreamConduit(uint16_t port) : InternetConduit(port) {}

StreamConduit::~StreamConduit() {
    if (clientSocket_ >= 0) ::close(clientSocket_);
    clientSocket_ = -1;
}

bool StreamConduit::Open(const char* host) {
    LinkableLock hold(this);
    bool ok = false;
    // A null host while busy_ is set opens nothing and returns false. busy_ is cleared in either
    // case.
    if (host != nullptr || !busy_) {
        // host may point at hostText_ (a reopen): copy before anything changes it.
        const bool given = host != nullptr;
        const std::string copy = given ? host : "";
        ok = InternetConduit::Open(given ? copy.c_str() : nullptr);
        hasHostText_ = given;
        hostText_ = copy;
    }
    busy_ = false;
    return ok;
}

bool StreamConduit::Close() {
    LinkableLock hold(this);
    CloseClient();
    busy_ = false;
    return InternetConduit::Close();
}

bool StreamConduit::IsConnected() {
    LinkableLock hold(this);
    // The state is taken before GetActiveSocket runs, so a connection accepted or made by this
    // call is reported from the next call on.
    const bool connected = connected_;
    GetActiveSocket();
    return connected;
}

const char* StreamConduit::GetHostText() {
    LinkableLock hold(this);
    return hasHostText_ ? hostText_.c_str() : nullptr;
}

void StreamConduit::CloseClient() {
    LinkableLock hold(this);
    if (clientSocket_ >= 0) ::close(clientSocket_);
    clientSocket_ = -1;
    // For a client, connected_ describes socket_ itself, which stays open here. For a server, the
    // listening socket remains and can accept a new client.
    if (server_) connected_ = false;
}

// Unlike IsConnected, this only looks at the state and never accepts or connects.
bool StreamConduit::HasConnection() {
    LinkableLock hold(this);
    return socket_ >= 0 && (server_ ? clientSocket_ >= 0 : connected_);
}

// Without host text the persistent kind has nothing to reopen, so this also ends its timed
// retries.
void StreamConduit::FreeText() {
    LinkableLock hold(this);
    hostText_.clear();
    hasHostText_ = false;
}

// Returns the socket that carries data, or -1: the accepted client for a server, socket_ for a
// client. A client that is not connected can hold the caller, and the object's lock, for up to
// DAVOZ_CONNECT_WAIT_MS.
int StreamConduit::GetActiveSocket() {
    LinkableLock hold(this);
    if (socket_ < 0) return -1;
    if (server_) {
        if (clientSocket_ >= 0) return clientSocket_;
        if (busy_) return -1;
        const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return -1;
        // The result is ignored, so a client whose options could not be set is still served.
        ConfigureSocket(client);
        clientSocket_ = client;
        connected_ = true;
        davozDiagnostic("StreamConduit: Accepting new connection on socket %d\n", client);
        return client;
    }
    if (!connected_) {
        if (connectBounded(socket_, peer_)) {
            connected_ = true;
        } else {
            // A socket whose connect failed cannot be relied on for another attempt, so a new one
            // replaces it and the next call tries with that.
            CloseSocket();
            socket_ = CreateSocket();
            if (socket_ >= 0) ConfigureSocket(socket_);
            return -1;
        }
    }
    busy_ = true;
    return socket_;
}

int StreamConduit::CreateSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool StreamConduit::ConfigureSocket(int socket) {
    if (socket < 0) return false;
    const int one = 1;
    const bool noDelay = ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    // Both options are tried even if the first fails; the result is true only when both were set.
    const bool keepAlive = ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
    return noDelay && keepAlive;
}

bool StreamConduit::StartServer(int socket) { return ::listen(socket, DAVOZ_LISTEN_BACKLOG) == 0; }

void StreamConduit::DropAfterError() {
    // A server loses just its client and keeps listening, while a client closes the whole conduit.
    if (server_) {
        CloseClient();
    } else {
        Close();
    }
}

int StreamConduit::RawRead(void* buffer, int length) {
    const int socket = GetActiveSocket();
    if (socket < 0 || !CanRead(socket)) return 0;
    // length must be above 0: a zero-length receive also returns 0 and would be taken for a close
    // by the peer.
    const ssize_t n = ::recv(socket, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // Readable and nothing to read: the peer closed its side. A failure other than "try again"
    // ends the connection too.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) DropAfterError();
    return 0;
}

int StreamConduit::RawWrite(const void* bytes, int length) {
    const int socket = GetActiveSocket();
    if (socket < 0 || !CanWrite(socket)) return 0;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process. The count returned may be less than length.
    const ssize_t n = ::send(socket, bytes, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) DropAfterError();
    return 0;
}

// ---- PersistentStreamConduit ----------------------------------------------------------------

PersistentStreamConduit::PersistentStreamConduit(uint16_t port) : StreamConduit(port) {}

PersistentStreamConduit::~PersistentStreamConduit() = default;

bool PersistentStreamConduit::Open(const char* host) {
    LinkableLock hold(this);
    wasConnected_ = false;
    lastAttemptMs_ = getDAVOZMonotonicMs();
    return StreamConduit::Open(host);
}

bool PersistentStreamConduit::Close() {
    LinkableLock hold(this);
    wasConnected_ = false;
    // The host text survives, so a later Read, Write or IsConnected can open the conduit again. A
    // zero mark makes that due once the clock reading is at least the retry interval.
    lastAttemptMs_ = 0;
    return StreamConduit::Close();
}

int PersistentStreamConduit::Read(void* buffer, int length) {
    LinkableLock hold(this);
    if (connected_) return InternetConduit::Read(buffer, length);
    // This call moves no data even if the check brings up a connection; the caller has to try
    // again.
    CheckConnection();
    return 0;
}

int PersistentStreamConduit::Write(const void* bytes, int length) {
    LinkableLock hold(this);
    if (connected_) return InternetConduit::Write(bytes, length);
    CheckConnection();
    return 0;
}

bool PersistentStreamConduit::IsConnected() {
    LinkableLock hold(this);
    return CheckConnection();
}

int32_t PersistentStreamConduit::GetRetryInterval() {
    LinkableLock hold(this);
    return retryIntervalMs_;
}

void PersistentStreamConduit::SetRetryInterval(int32_t ms) {
    LinkableLock hold(this);
    // Zero or a negative value selects the default instead of a retry on every call.
    retryIntervalMs_ = ms > 0 ? ms : DAVOZ_RECONNECT_INTERVAL_MS;
}

void PersistentStreamConduit::DropAfterError() {
    LinkableLock hold(this);
    const int64_t now = getDAVOZMonotonicMs();
    const std::string host = hasHostText_ ? hostText_ : std::string("?");
    const uint16_t port = GetPort();
    // StreamConduit's close, not this class's: the mark of the attempt that made the connection
    // stays, and the next attempt waits for the interval to pass from it.
    StreamConduit::Close();
    wasConnected_ = false;
    // Only a close soon after the attempt is worth a warning: with an interval of 10000 and an
    // attempt at 50000, a close at 53000 goes on, one at 60000 returns here.
    if (now < lastAttemptMs_ || now - lastAttemptMs_ >= retryIntervalMs_) return;
    if (lastShortCloseWarningMs_ >= 0 && now >= lastShortCloseWarningMs_ &&
        now - lastShortCloseWarningMs_ < DAVOZ_SHORT_CLOSE_WARNING_MS) {
        // Held-back closes are counted, and the next warning reports the number and resets it.
        ++shortClosesHeld_;
        return;
    }
    CSLOG(com_kelmo::CSLOG_WARNING, "DAVOZLib\\davoz\\StreamConduit")
        << "DAVOZ: " << host << ":" << port << " closed the connection within " << retryIntervalMs_ / 1000
        << " s of its opening; it is opened again " << retryIntervalMs_ / 1000 << " s after each attempt ("
        << (shortClosesHeld_ > 0 ? std::to_string(shortClosesHeld_) + " more such closes since the last warning; " : "")
        << "said at most once a minute while it lasts)";
    shortClosesHeld_ = 0;
    lastShortCloseWarningMs_ = now;
}

bool PersistentStreamConduit::CheckConnection() {
    // The qualified call matters: this class's own IsConnected calls CheckConnection and would
    // recurse.
    if (StreamConduit::IsConnected()) {
        wasConnected_ = true;
        return true;
    }
    if (!hasHostText_) return false;
    const int64_t now = getDAVOZMonotonicMs();
    // A clock that has gone backwards would otherwise put off the retry until it caught up with
    // the old mark.
    if (now < lastAttemptMs_) lastAttemptMs_ = 0;
    // With an interval of 5000 and a mark of 20000, the reopen happens at 25000 but not at 24999.
    if (now - lastAttemptMs_ >= retryIntervalMs_) {
        const std::string host = hostText_;
        davozDiagnostic("PersistentStreamConduit: Retrying connection attempt to %s\n", host.c_str());
        Close();
        Open(host.c_str());
        // The mark is the time before the attempt, so time spent opening counts towards the next
        // interval.
        lastAttemptMs_ = now;
    }
    return false;
}

}  // namespace davoz
