// The socket policy server: answers "<policy-file-request/>" on a TCP port with one fixed
// cross-domain policy text and a NUL byte, one request per connection, each connection on a
// detached thread of its own, at most a few connections at once per client address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace com_kelmo::policy {

constexpr uint16_t kPolicyPort = 843;
constexpr int kDefaultReceiveTimeoutSeconds = 5;
constexpr const char* kDefaultPolicyPorts = "55557";
constexpr const char* kPolicyRequest = "<policy-file-request/>";
constexpr size_t kPolicyBufferSize = 512;  // at most 511 characters and the NUL
constexpr int kCloseDelayMs = 5000;         // the answer stays on the wire this long before the close
// Connections served at once. Each one holds a thread and a descriptor for at least the 5 s
// close delay, so a burst of clients must not be able to exhaust either; 256 covers the
// instructor stations of a teaching room many times over. Connections past it are closed at
// once, unanswered, and counted.
constexpr int kMaxClients = 256;
// Connections served at once from one client address, unless PELLAMAR_POLICY_PER_ADDRESS says
// otherwise: one client cannot take the slots every other one needs. Connections past it are
// closed at once, unanswered, and counted.
constexpr int kDefaultPerAddressLimit = 8;
constexpr const char* kPerAddressSetting = "PELLAMAR_POLICY_PER_ADDRESS";
// Receive failures other than a reset or a time-out are retried this many times at most.
constexpr int kMaxReceiveRetries = 3;
// The environment setting that moves the listening port (tests, unprivileged runs).
constexpr const char* kPortSetting = "PELLAMAR_POLICY_PORT";

// Receive time-out in seconds from the first argument: a decimal integer, 5 when the argument
// is missing, zero, negative or not a number.
int parsePolicyTimeout(const char* argument);

// Formats the policy text with `ports` (null: "55557") as the to-ports attribute. -1 when the
// text would not fit into 511 characters; the buffer is then left empty.
int formatPolicyText(const char* ports, char* out, size_t capacity);

// The listening port: kPolicyPort unless PELLAMAR_POLICY_PORT holds a port number 1..65535.
// -1 when the setting is present but malformed.
int policyPortFromEnvironment();

// The connections allowed at once from one address: kDefaultPerAddressLimit unless
// PELLAMAR_POLICY_PER_ADDRESS holds a number 1..kMaxClients. -1 when the setting is present but
// malformed.
int perAddressLimitFromEnvironment();

// Received bytes as printable text: bytes below 0x20 (but tab) and 0x7F and above are shown as
// \xNN so that a client cannot write control sequences to the operator's terminal.
std::string printableText(const char* data, size_t length);

// True when the received text, up to its first NUL, is exactly "<policy-file-request/>".
bool isPolicyRequest(const char* text);

struct PolicyServerStats {
    std::atomic<int32_t> active{0};    // connection threads running
    std::atomic<int64_t> served{0};    // answers sent
    std::atomic<int64_t> refused{0};   // connections closed at once: too many, or no thread
};

// Runs the server on `port` with the given policy text, receive time-out and connections allowed
// at once per client address. A request is read until its NUL, until the text received is the
// whole request, or until the time-out has passed since the connection was accepted, over as
// many TCP segments as it comes in. Returns only when the listening socket cannot be opened (1,
// after the socket layer logged why); otherwise it accepts for ever.
int runPolicyServer(uint16_t port, const char* policyText, int timeoutSeconds,
                    int perAddressLimit = kDefaultPerAddressLimit);

PolicyServerStats& policyServerStats();

}  // namespace com_kelmo::policy
