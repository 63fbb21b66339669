#include "SocketPolicyServer.h"

#include "CSLog.h"
#include "ORVAPhy_TCP.h"
#include "ORVATime.h"
#include "XBarCommCrossPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace com_kelmo::policy {
namespace {

// Written once by runPolicyServer before the first connection is accepted; read-only after.
char g_policyText[kPolicyBufferSize];
int g_timeoutSeconds = kDefaultReceiveTimeoutSeconds;
PolicyServerStats g_stats;

// Closes a connection that gets no thread of its own (linger 0 makes the close abortive) and
// reports refusals on standard error at most once a second, with their count.
void refuseConnection(int socket, const char* why) {
    orvaCloseSocket(socket);
    const int64_t total = g_stats.refused.fetch_add(1) + 1;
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
    const int socket = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    char buffer[kPolicyBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    if (socket < 0) {
        g_stats.active.fetch_sub(1);
        return 0;
    }
    ORVAPhyTCPSocket client;
    const ORVAPhyPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
    initORVAPhyTCPSocket(&client, &settings);
    client.socket.store(socket);

    int retries = 0;
    for (;;) {
        ORVADataXBarMessage message{};
        message.data = reinterpret_cast<uint8_t*>(buffer);
        message.length = static_cast<int32_t>(sizeof buffer - 1);
        const int n = recvORVAPhyTCPSocket(&client, &message);
        if (n > 0) {
            buffer[n] = '\0';
            std::printf("Receive from Client (%d) [%s]\n", socket, printableText(buffer, static_cast<size_t>(n)).c_str());
            if (isPolicyRequest(buffer)) {
                std::memset(buffer, 0, sizeof buffer);
                std::memcpy(buffer, g_policyText, std::strlen(g_policyText));
                ORVADataXBarMessage answer{};
                answer.data = reinterpret_cast<uint8_t*>(buffer);
                answer.length = static_cast<int32_t>(std::strlen(buffer) + 1);
                if (sendORVAPhyTCPSocket(&client, &answer) > 0) {
                    std::printf("Send to client [%s]\n", buffer);
                    g_stats.served.fetch_add(1);
                }
            }
            break;
        }
        if (n == 0) break;
        const int error = getORVALastSocketError();
        if (error == ORVA_ERROR_RESET || error == ORVA_ERROR_TIMEOUT) break;
        // Other failures are retried, but a connection that keeps failing is given up.
        if (++retries > kMaxReceiveRetries) break;
    }
    sleepORVAUs(kCloseDelayMs * 1000);
    std::printf("Close a  Client (%d) \n\n", socket);
    // Closed without the receive-side shutdown: the linger-0 close resets the connection, as
    // the client expects after its answer.
    orvaCloseSocket(client.socket.exchange(-1));
    g_stats.active.fetch_sub(1);
    return 0;
}

}  // namespace

int parsePolicyTimeout(const char* argument) {
    if (argument == nullptr) return kDefaultReceiveTimeoutSeconds;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(argument, &end, 10);
    if (end == argument || errno != 0 || v <= 0 || v > 24L * 3600) return kDefaultReceiveTimeoutSeconds;
    return static_cast<int>(v);
}

int formatPolicyText(const char* ports, char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return -1;
    std::memset(out, 0, capacity);
    const int n = std::snprintf(out, capacity,
                                "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"%s\" /></cross-domain-policy>",
                                ports != nullptr ? ports : kDefaultPolicyPorts);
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
    if (*text == '\0' || *end != '\0' || errno != 0 || v < 1 || v > 65535) return -1;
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
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool isPolicyRequest(const char* text) { return text != nullptr && std::strcmp(text, kPolicyRequest) == 0; }

PolicyServerStats& policyServerStats() { return g_stats; }

int runPolicyServer(uint16_t port, const char* policyText, int timeoutSeconds) {
    std::memset(g_policyText, 0, sizeof g_policyText);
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
        if (g_stats.active.fetch_add(1) >= kMaxClients) {
            g_stats.active.fetch_sub(1);
            refuseConnection(socket, "too many clients");
            continue;
        }
        ORVAThreadHandle handle = nullptr;
        if (startORVAThread(&handle, ServePolicyClient, reinterpret_cast<void*>(static_cast<intptr_t>(socket))) != 0) {
            g_stats.active.fetch_sub(1);
            refuseConnection(socket, "no thread");
            continue;
        }
        // The thread is never joined: it closes its own connection and ends.
        closeORVAThread(handle);
    }
}

}  // namespace com_kelmo::policy
