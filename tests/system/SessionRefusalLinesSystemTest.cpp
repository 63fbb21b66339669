// What the core service's log says of a session over the real UI port: a refused session request
// is said once, by one WARNING naming the client's address and port and the cause, however often
// the client repeated the request before it left; a session's normal end is one calm line, no
// WARNING and nothing that reads like one. The real Pellamar (-simtype valdo, the private
// database), driven by raw clients that write the crossbar's frames by hand. Each client has an
// IPv4 address of its own (127.0.0.x), so the per-sender limit of refusal lines holds none back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PellamarProcess.h"

namespace session_refusal_lines_system_test {

using namespace std::chrono_literals;

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The session request of an application (control frame, element code 2, {0, 0, 1, 5, service}),
// `times` times over in one write.
std::vector<uint8_t> sessionRequests(int32_t service, int times) {
    std::vector<uint8_t> f;
    for (int i = 0; i < times; ++i) {
        const std::vector<int32_t> payload{0, 0, 1, 5, service};
        put32(f, 32 + 4 * static_cast<uint32_t>(payload.size()));
        put32(f, 32);
        put32(f, 3);
        put32(f, 2);
        for (int32_t w : {-1, -1, 1, -1}) put32(f, static_cast<uint32_t>(w));
        for (int32_t w : payload) put32(f, static_cast<uint32_t>(w));
    }
    return f;
}

// A TCP connection from `from` to the UI port of 127.0.0.1, or -1.
int connectFrom(const std::string& from, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

uint16_t localPortOf(int s) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

bool sendAll(int s, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool readExact(int s, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd f{s, POLLIN, 0};
        if (::poll(&f, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t r = ::recv(s, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

enum class Answer { Accepted, Refused, Closed, None };

// The service's answer to a session request: its accept, its refusal (a disconnect), the
// connection closed without either, or nothing before the deadline (keep-alives are read past).
Answer answerOf(int s, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint8_t header[32];
        if (!readExact(s, header, sizeof header, deadline))
            return std::chrono::steady_clock::now() >= deadline ? Answer::None : Answer::Closed;
        const uint32_t total = get32(header);
        if (total < 32 || total > 10218) return Answer::Closed;
        std::vector<uint8_t> payload(total - 32);
        if (!payload.empty() && !readExact(s, payload.data(), payload.size(), deadline)) return Answer::Closed;
        if (get32(header + 8) != 3 || payload.size() < 4) continue;
        const uint32_t control = get32(payload.data());
        if (control == 1) return payload.size() == 28 ? Answer::Accepted : Answer::Refused;
        if (control == 2) return Answer::Refused;
    }
}

size_t count(const std::vector<std::string>& lines, size_t from, const std::string& a, const std::string& b = "") {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(a) != std::string::npos && (b.empty() || lines[i].find(b) != std::string::npos)) ++n;
    return n;
}

constexpr const char* kSessionEnded = "Application Service session ended: agent ";

class SessionRefusalLines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 112, 180s));
        launched = true;
    }
    void TearDown() override {
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(90s), 0) << p.output();
    }
    uint16_t uiPort() const { return static_cast<uint16_t>(base + 57); }

    // The WARNINGs since `from` that name `who` ("127.0.0.x:port" followed by a word's end).
    std::vector<std::string> warningsNaming(const std::string& who, size_t from) {
        std::vector<std::string> found;
        const std::vector<std::string> lines = p.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.find("WARNING") == std::string::npos) continue;
            for (size_t at = line.find(who); at != std::string::npos; at = line.find(who, at + 1)) {
                const size_t after = at + who.size();
                if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))) {
                    found.push_back(line);
                    break;
                }
            }
        }
        return found;
    }

    pellamartest::PellamarProcess p;
    int32_t base = 0;
    bool launched = false;
};

// A client that asks three times for a service that is not offered is refused (the protocol's
// disconnect) and said once, with the cause.
TEST_F(SessionRefusalLines, ARequestForAServiceNotOfferedRepeatedIsSaidOnce) {
    constexpr int kClients = 6;
    const size_t from = p.lines().size();
    std::vector<std::string> named;
    for (int i = 0; i < kClients; ++i) {
        const std::string address = "127.0.0." + std::to_string(20 + i);
        const int c = connectFrom(address, uiPort());
        ASSERT_GE(c, 0) << address;
        const std::string who = address + ":" + std::to_string(localPortOf(c));
        ASSERT_TRUE(sendAll(c, sessionRequests(99, 3)));
        EXPECT_EQ(answerOf(c, 30s), Answer::Refused) << who;
        ::close(c);
        named.push_back(who);
    }
    // Each client's line; then a pass of the housekeeping (its keep-alive and held-back lines)
    // before the lines are counted, so that a second line of a refusal would be there too.
    for (const std::string& who : named)
        EXPECT_TRUE(p.waitForLine(who, 30s, from)) << "no WARNING for " << who << "\n" << p.output();
    const size_t marker = p.lines().size();
    const int probe = connectFrom("127.0.0.19", uiPort());
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(sendAll(probe, sessionRequests(3, 1)));
    EXPECT_EQ(answerOf(probe, 30s), Answer::Accepted);
    ::close(probe);
    EXPECT_TRUE(p.waitForLine(kSessionEnded, 30s, marker)) << p.output();
    for (const std::string& who : named) {
        const std::vector<std::string> lines = warningsNaming(who, from);
        ASSERT_EQ(lines.size(), 1u) << who << "\n" << p.output();
        EXPECT_NE(lines[0].find("refused: no such service is offered"), std::string::npos) << lines[0];
    }
}

// Clients that send their session request three times and reset their connections at once: each
// is either refused or said as not answered (its reset can take its frames with its path before
// the service has taken its request up), once, by one WARNING naming it and the cause, or its
// session answered and ended (one calm line); none is said twice and none is left unsaid.
TEST_F(SessionRefusalLines, AClientThatRepeatsItsRequestAndLeavesIsSaidOnce) {
    constexpr int kClients = 40;
    const size_t from = p.lines().size();
    std::vector<std::string> named;
    for (int i = 0; i < kClients; ++i) {
        const std::string address = "127.0.0." + std::to_string(40 + i);
        const int c = connectFrom(address, uiPort());
        ASSERT_GE(c, 0) << address;
        named.push_back(address + ":" + std::to_string(localPortOf(c)));
        ASSERT_TRUE(sendAll(c, sessionRequests(3, 5)));
        // A reset rather than an orderly close: the close reaches the service at once.
        const linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c);
    }
    // Counted, not timed: every client said (refused or ended) within a generous deadline.
    size_t refused = 0, ended = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;;) {
        refused = 0;
        for (const std::string& who : named) refused += warningsNaming(who, from).empty() ? 0 : 1;
        ended = count(p.lines(), from, kSessionEnded);
        if (refused + ended >= named.size() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(refused + ended, named.size()) << refused << " refused, " << ended << " ended\n" << p.output();
    // A later pass of the housekeeping: a repeat handled late would have said its line by then.
    const size_t marker = p.lines().size();
    const int probe = connectFrom("127.0.0.39", uiPort());
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(sendAll(probe, sessionRequests(3, 1)));
    EXPECT_EQ(answerOf(probe, 30s), Answer::Accepted);
    ::close(probe);
    EXPECT_TRUE(p.waitForLine(kSessionEnded, 30s, marker)) << p.output();
    for (const std::string& who : named) {
        const std::vector<std::string> lines = warningsNaming(who, from);
        EXPECT_LE(lines.size(), 1u) << who << " said more than once\n" << p.output();
        // Refused (its request taken up after its connection closed), or not answered (its
        // frames went with its path before the service took its request up).
        for (const std::string& line : lines)
            EXPECT_TRUE(line.find(" refused") != std::string::npos || line.find(" not answered") != std::string::npos)
                << line;
    }
    std::printf("%d clients that left at once: %zu refused, %zu sessions answered and ended\n", kClients, refused, ended);
}

// Twenty sessions opened, answered and closed by their clients: twenty calm lines, one each and
// naming its own client's address and port, and no WARNING, no "decline", no "!!!" among the
// service's lines meanwhile.
TEST_F(SessionRefusalLines, NormalSessionEndsAreOneCalmLineEach) {
    constexpr size_t kSessions = 20;
    const size_t from = p.lines().size();
    for (size_t i = 0; i < kSessions; ++i) {
        const int c = connectFrom("127.0.0.1", uiPort());
        ASSERT_GE(c, 0);
        const std::string client = "(client 127.0.0.1:" + std::to_string(localPortOf(c)) + " ";
        ASSERT_TRUE(sendAll(c, sessionRequests(3, 1)));
        ASSERT_EQ(answerOf(c, 30s), Answer::Accepted) << "session " << i << "\n" << p.output();
        ::close(c);
        // One session at a time: its end is said before the next one opens.
        size_t ended = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;;) {
            ended = count(p.lines(), from, kSessionEnded);
            if (ended > i || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(ended, i + 1) << "the end of session " << i << " was not said\n" << p.output();
        // Its end names its client: an operator can tell who left.
        EXPECT_EQ(count(p.lines(), from, kSessionEnded, client), 1u)
            << "the end of session " << i << " does not name " << client << "\n" << p.output();
    }
    const std::vector<std::string> lines = p.lines();
    EXPECT_EQ(count(lines, from, kSessionEnded), kSessions);
    EXPECT_EQ(count(lines, from, "decline"), 0u) << p.output();
    EXPECT_EQ(count(lines, from, "!!!"), 0u) << p.output();
    EXPECT_EQ(count(lines, from, "WARNING"), 0u) << p.output();
}

}  // namespace

}  // namespace session_refusal_lines_system_test
