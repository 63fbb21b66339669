/*
 * Listens on one TCP port and answers one fixed request text with a prepared policy text. The
 * thread that calls runPolicyServer stores the policy text and time-out, opens the listener and
 * loops on accept. Each admitted socket travels in a heap-allocated ClientConnection to a
 * ServePolicyClient thread, which reads, answers, waits and closes. Admission is limited by two
 * counts, one per client address and one for the whole server: the accept loop takes both before
 * it starts the thread, and whichever side closes an admitted socket gives both back.
 */
#include "SocketPolicyServer.h"

#include "CSLog.h"
#include "ORVAPhy_TCP.h"
#include "ORVATime.h"
#include "XBarCommCrossPlatform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace com_kelmo::policy {
namespace {

// Written once by runPolicyServer before the first connection is accepted; read-only after.
char g_policyText[kPolicyBufferSize];
int g_timeoutSeconds = kDefaultReceiveTimeoutSeconds;
PolicyServerStats g_stats;

// Connections being served per client address (IPv4, network order; 0 when unknown).
std::mutex g_perAddressLock;
std::map<uint32_t, int> g_perAddress;

// Counts a connection from `address` unless it has `limit` already; false then.
bool takeAddressSlot(uint32_t address, int limit) {
    std::lock_guard<std::mutex> hold(g_perAddressLock);
    // A missing entry is created at 0. Since runPolicyServer replaces limits below 1, a new entry
    // is counted at once and no zero entry stays behind. With a limit of 8, the ninth simultaneous
    // connection finds 8 and is turned down.
    int& count = g_perAddress[address];
    if (count >= limit) return false;
    ++count;
    return true;
}

void releaseAddressSlot(uint32_t address) {
    std::lock_guard<std::mutex> hold(g_perAddressLock);
    auto it = g_perAddress.find(address);
    // The entry goes with its last connection, so the map holds only addresses that are being
    // served and does not grow with every address ever seen.
    if (it != g_perAddress.end() && --it->second <= 0) g_perAddress.erase(it);
}

// The result 0 is a key like the others: connections whose peer cannot be read or is not IPv4
// share one count and one limit.
uint32_t peerAddress(int socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return 0;
    return peer.sin_addr.s_addr;
}

// What a connection's thread is handed.
struct ClientConnection {
    int socket;
    uint32_t address;
};

// Reads the request into buffer (capacity - 1 characters at most, NUL-terminated): until a NUL
// arrives, the text is the whole request, the buffer is full, the client closes or fails, or
// `timeoutSeconds` have passed since `start`. The number of bytes read.
size_t readRequest(ORVAPhyTCPSocket* client, char* buffer, size_t capacity, std::chrono::steady_clock::time_point start) {
    // The deadline is fixed once from the accept time, so a client sending single bytes cannot
    // extend it. Each turn of the loop works out the remaining time anew, also after an
    // interrupted poll.
    const auto deadline = start + std::chrono::seconds(g_timeoutSeconds);
    size_t length = 0;
    int retries = 0;
    while (length < capacity - 1) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd ready{client->socket.load(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (polled == 0) break;  // the time-out
        if (polled < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ORVADataXBarMessage message{};
        message.data = reinterpret_cast<uint8_t*>(buffer + length);
        // One byte is held back for the terminator written below: a 512-byte buffer takes at most
        // 511 received bytes.
        message.length = static_cast<int32_t>(capacity - 1 - length);
        const int n = recvORVAPhyTCPSocket(client, &message);
        if (n > 0) {
            const char* chunk = buffer + length;
            length += static_cast<size_t>(n);
            // The terminator makes everything received so far one string, so a request split into
            // "<policy-file" and "-request/>" matches after the second piece, even if the client
            // sends no NUL.
            buffer[length] = '\0';
            if (std::memchr(chunk, '\0', static_cast<size_t>(n)) != nullptr || isPolicyRequest(buffer)) break;
            continue;
        }
        if (n == 0) break;
        const int error = getORVALastSocketError();
        if (error == ORVA_ERROR_RESET || error == ORVA_ERROR_TIMEOUT) break;
        // Other failures are retried, but a connection that keeps failing is given up.
        if (++retries > kMaxReceiveRetries) break;
    }
    return length;
}

// Closes a connection that gets no thread of its own (linger 0 makes the close abortive) and
// reports refusals on standard error at most once a second, with their count.
void refuseConnection(int socket, const char* why) {
    orvaCloseSocket(socket);
    const int64_t total = g_stats.refused.fetch_add(1) + 1;
    // These statics need no lock because only the accept loop calls this function. If the first
    // refusal is printed as 1 and 40 more follow within the second, they stay silent; the next one
    // after that prints 41.
    static int64_t reported = 0;
    static ORVATimeValue lastReport{};
    static bool any = false;
    if (!any || hasORVAElapsedMs(&lastReport, 1000) == 1) {
        std::fprintf(stderr, "Connections closed unanswered (%s): %lld\n", why, static_cast<long long>(total - reported));
        reported = total;
        getORVATime(&lastReport);
        any = true;
    }
}

uint32_t ServePolicyClient(void* argument) {
    const auto accepted = std::chrono::steady_clock::now();
    auto* connection = static_cast<ClientConnection*>(argument);
    const int socket = connection->socket;
    const uint32_t address = connection->address;
    // Once started, the thread owns the argument. Copying both fields and freeing it here leaves
    // nothing for the later steps to release.
    delete connection;
    char buffer[kPolicyBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    ORVAPhyTCPSocket client;
    const ORVAPhyPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
    initORVAPhyTCPSocket(&client, &settings);
    client.socket.store(socket);

    const size_t n = readRequest(&client, buffer, sizeof buffer, accepted);
    if (n > 0) {
        std::printf("Receive from Client (%d) [%s]\n", socket, printableText(buffer, n).c_str());
        if (isPolicyRequest(buffer)) {
            std::memset(buffer, 0, sizeof buffer);
            std::memcpy(buffer, g_policyText, std::strlen(g_policyText));
            ORVADataXBarMessage answer{};
            answer.data = reinterpret_cast<uint8_t*>(buffer);
            // The extra byte sends the terminating NUL as part of the answer. The stored text has
            // at most 511 characters, so this is at most 512 bytes and stays inside buffer.
            answer.length = static_cast<int32_t>(std::strlen(buffer) + 1);
            if (sendORVAPhyTCPSocket(&client, &answer) > 0) {
                std::printf("Send to client [%s]\n", buffer);
                g_stats.served.fetch_add(1);
            }
        }
    }
    // The wait of 5000 * 1000 microseconds, 5 s, also applies when no valid request came. Both
    // slots stay taken meanwhile, so a silent client holds them for the receive time-out plus 5 s.
    sleepORVAUs(kCloseDelayMs * 1000);
    std::printf("Close a  Client (%d) \n\n", socket);
    // Closed without the receive-side shutdown: the linger-0 close resets the connection, as
    // the client expects after its answer.
    orvaCloseSocket(client.socket.exchange(-1));
    // Both counts drop only after the descriptor is closed, so they never promise room that an
    // open socket still uses.
    releaseAddressSlot(address);
    g_stats.active.fetch_sub(1);
    return 0;
}

}  // namespace

int parsePolicyTimeout(const char* argument) {
    if (argument == nullptr) return kDefaultReceiveTimeoutSeconds;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(argument, &end, 10);
    // Text after the digits is tolerated here: "7s" gives 7. "abc", "0" and anything above 86400
    // (one day) fall back to 5.
    if (end == argument || errno != 0 || v <= 0 || v > 24L * 3600) return kDefaultReceiveTimeoutSeconds;
    return static_cast<int>(v);
}

int formatPolicyText(const char* ports, char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return -1;
    std::memset(out, 0, capacity);
    const int n = std::snprintf(out, capacity,
                                "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"%s\" /></cross-domain-policy>",
                                ports != nullptr ? ports : kDefaultPolicyPorts);
    // snprintf returns the length the whole text needs. The fixed part is 87 characters, so with a
    // 512-byte buffer 424 characters of ports fit (511), while 425 need 512 and are refused; the
    // cut text is wiped so that it cannot be used.
    if (n < 0 || static_cast<size_t>(n) >= capacity) {
        std::memset(out, 0, capacity);
        return -1;
    }
    return 0;
}

int policyPortFromEnvironment() {
    const char* text = std::getenv(kPortSetting);
    if (text == nullptr) return kPolicyPort;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Unlike the time-out argument, the whole setting must be a number: "843x" or an empty value
    // gives -1, and main then ends instead of listening on a port nobody asked for.
    if (*text == '\0' || *end != '\0' || errno != 0 || v < 1 || v > 65535) return -1;
    return static_cast<int>(v);
}

int perAddressLimitFromEnvironment() {
    const char* text = std::getenv(kPerAddressSetting);
    if (text == nullptr) return kDefaultPerAddressLimit;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < 1 || v > kMaxClients) return -1;
    return static_cast<int>(v);
}

std::string printableText(const char* data, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length && data[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the backslash, the x, two hex digits and the NUL. A line feed is shown as
            // \x0A.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool isPolicyRequest(const char* text) { return text != nullptr && std::strcmp(text, kPolicyRequest) == 0; }

PolicyServerStats& policyServerStats() { return g_stats; }

int runPolicyServer(uint16_t port, const char* policyText, int timeoutSeconds, int perAddressLimit) {
    if (perAddressLimit < 1) perAddressLimit = kDefaultPerAddressLimit;
    std::memset(g_policyText, 0, sizeof g_policyText);
    // strncpy writes no terminator when the source is too long; the last byte, zeroed just before
    // and left out of the copy, supplies it.
    std::strncpy(g_policyText, policyText != nullptr ? policyText : "", sizeof g_policyText - 1);
    g_timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultReceiveTimeoutSeconds;

    ORVAPhyTCPSocket server;
    const ORVAPhyPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    initORVAPhyTCPSocket(&server, &settings);
    const uint32_t any = 0;
    setORVAPhySocketAddress(&server, &any, port);
    if (openORVAPhyTCPSocket(&server, nullptr) != 0) {
        // Without a listening socket every accept would fail at once, for ever.
        std::fprintf(stderr, "Unable to listen on TCP port %u\n", static_cast<unsigned>(port));
        closeORVAPhyTCPSocket(&server);
        return 1;
    }

    for (;;) {
        const int socket = acceptORVAPhyTCPSocket(&server);
        if (socket < 0) {
            // Out of descriptors or a transient failure: try again shortly rather than spin.
            sleepORVAUs(10 * 1000);
            continue;
        }
        std::printf("Accept a  Client (%d) \n", socket);
        timeval tv{};
        tv.tv_sec = g_timeoutSeconds;
        tv.tv_usec = 0;
        orvaSetSocketOption(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const uint32_t address = peerAddress(socket);
        if (!takeAddressSlot(address, perAddressLimit)) {
            refuseConnection(socket, "too many from one address");
            continue;
        }
        // fetch_add returns the count before this connection: with 256 running it returns 256 and
        // the step is undone. Counting before the thread starts keeps the thread's own decrement
        // from coming first.
        if (g_stats.active.fetch_add(1) >= kMaxClients) {
            g_stats.active.fetch_sub(1);
            releaseAddressSlot(address);
            refuseConnection(socket, "too many clients");
            continue;
        }
        auto* connection = new (std::nothrow) ClientConnection{socket, address};
        ORVAThreadHandle handle = nullptr;
        if (connection == nullptr || startORVAThread(&handle, ServePolicyClient, connection) != 0) {
            // A failed start leaves the argument with this thread, so it is freed here, and both
            // counts are given back because no ServePolicyClient will do so.
            delete connection;
            g_stats.active.fetch_sub(1);
            releaseAddressSlot(address);
            refuseConnection(socket, "no thread");
            continue;
        }
        // The thread is never joined: it closes its own connection and ends.
        closeORVAThread(handle);
    }
}

}  // namespace com_kelmo::policy
