// The socket policy server's text rules, and the program itself driven over its port.
#include "SocketPolicyServer.h"
#include "TestPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace com_kelmo::policy;
using Clock = std::chrono::steady_clock;

namespace {

// This is the whole text expected when no ports are given, without the zero byte that follows it
// on the wire. The tests compare against it byte for byte and also derive lengths from it, so a
// change in the server's template must be repeated here.
const std::string kDefaultPolicy =
    "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"55557\" /></cross-domain-policy>";

// Anything that is not a positive number falls back to 5 seconds: a missing argument, zero, a
// negative value, letters or an empty string.
TEST(PolicyText, TimeoutArgument) {
    struct Case { const char* argument; int seconds; };
    const Case cases[] = {{nullptr, 5}, {"0", 5}, {"-3", 5}, {"abc", 5}, {"", 5}, {"12", 12}, {"1", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(parsePolicyTimeout(c.argument), c.seconds) << (c.argument ? c.argument : "(none)");
    }
}

// A return of 0 means the text was written and -1 means it was refused. A null ports argument
// selects the default port.
TEST(PolicyText, FormatsTheAttributeUnchangedAndRefusesWhatDoesNotFit) {
    char text[kPolicyBufferSize];
    ASSERT_EQ(formatPolicyText(nullptr, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), kDefaultPolicy);
    ASSERT_EQ(formatPolicyText("55557,55560", text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("to-ports=\"55557,55560\""), std::string::npos);

    // The template takes 89 characters around the ports: 422 characters of ports fill 511.
    const size_t frame = kDefaultPolicy.size() - 5;
    // The frame is the default text less the five characters of 55557, so frame plus filler comes
    // to exactly 511, which leaves one byte for the terminator. The longer string below makes 512
    // and must be refused, which pins the limit to a single character.
    std::string fits(511 - frame, '1');
    ASSERT_EQ(formatPolicyText(fits.c_str(), text, sizeof text), 0);
    EXPECT_EQ(std::strlen(text), 511u);
    std::string tooLong(512 - frame, '1');
    EXPECT_EQ(formatPolicyText(tooLong.c_str(), text, sizeof text), -1);
    // A refusal must also leave an empty string behind, so that a caller who reads the buffer
    // anyway does not find a truncated policy.
    EXPECT_EQ(text[0], '\0');
}

TEST(PolicyText, RequestMatchIsExact) {
    EXPECT_TRUE(isPolicyRequest("<policy-file-request/>"));
    // Each entry differs from the request in one respect, such as letter case, an added space, a
    // trailing newline or a missing last character. Prefix matching or trimming in the server
    // would make one of them pass.
    const char* refused[] = {"<Policy-file-request/>", "<policy-file-request />", "<policy-file-request/>\n",
                             "<policy-file-request/", "", "GET / HTTP/1.0"};
    for (const char* r : refused) EXPECT_FALSE(isPolicyRequest(r)) << r;
    EXPECT_FALSE(isPolicyRequest(nullptr));
}

TEST(PolicyText, ReceivedBytesArePrintedWithoutControlCharacters) {
    // The escape, newline, delete and 0xFF bytes must come out as a backslash, an x and two
    // upper-case hex digits. The size less one leaves out the terminator of the literal.
    const char raw[] = "ab\x1b[2Jc\n\x7f\xff";
    EXPECT_EQ(printableText(raw, sizeof raw - 1), "ab\\x1B[2Jc\\x0A\\x7F\\xFF");
    // A zero byte ends the printed text even when the given length reaches beyond it: of the three
    // bytes only the x is printed.
    EXPECT_EQ(printableText("x\0y", 3), "x");
}

// ---- the program, started as a process on a free port ---------------------------------------

class PolicyServerProcess {
public:
    // Starts the server and returns once it accepts connections, or after at most three attempts.
    // The arguments are passed on in order after the program name, and the environment pairs are
    // set in the child only, so the test process keeps its own settings.
    explicit PolicyServerProcess(std::vector<std::string> args = {},
                                 std::vector<std::pair<std::string, std::string>> environment = {}) {
        char pattern[] = "/tmp/policyserver-XXXXXX";
        // mkstemp replaces the X characters in the array with the name it chose, so the path can
        // only be copied afterwards. The child inherits this descriptor for its output, and
        // repeated attempts write on in the same file because they share its offset.
        const int fd = ::mkstemp(pattern);
        logPath_ = pattern;
        // Another program's listener can still take the drawn port before the server binds it;
        // the server then ends at once, and starts afresh on another port.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = pellamartest::drawListenPort();
            if (port_ == 0) break;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                // From here to the exec the code runs in the child. The strings behind argv have
                // to live until execv replaces the process, and the list must end in a null
                // pointer.
                std::string port = std::to_string(port_);
                ::setenv(kPortSetting, port.c_str(), 1);
                // These pairs are applied after the port setting, so a pair with the same name
                // would override the drawn port.
                for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
                std::vector<char*> argv{const_cast<char*>(SOCKET_POLICY_SERVER_PATH)};
                for (std::string& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                ::execv(SOCKET_POLICY_SERVER_PATH, argv.data());
                ::_exit(127);
            }
            if (awaitListening()) break;
            // A server that ended by itself has already been reaped and pid_ is -1. A positive
            // value here means it was still running at the deadline, so it is killed and waited
            // for before the next attempt.
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        ::close(fd);
        // Fatal assertions cannot be used in a constructor, so a failed start is only recorded and
        // the test body still runs. The log is added to the message to show what the server said.
        EXPECT_GT(pid_, 0) << "the socket policy server did not come up: " << output();
    }
    // The check on pid_ is essential, since kill with -1 would signal every process the user may
    // signal. Waiting after the kill leaves no zombie and makes sure the server is gone before the
    // test goes on.
    ~PolicyServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink(logPath_.c_str());
    }
    // A connection from the loopback address 127.0.0.`from` (the kernel's choice when 0).
    int connectOnce(int from = 0) const {
        // The caller owns the returned descriptor; -1 means the bind or the connect failed and
        // nothing is left open.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // The number becomes the last byte of the address: 5 gives 0x7F000005, which is
            // 127.0.0.5. The local port stays 0, so the kernel picks a free one. This lets one
            // machine appear as several clients to the per-address limit.
            local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(from));
            if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(s);
                return -1;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        // The file is opened afresh on each call, so the result holds what the server has written
        // up to that moment, even while it runs.
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // User and system CPU time of the server process in clock ticks.
    long cpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field is the program name in parentheses and may itself contain spaces or
        // brackets. Cutting after the last closing bracket and its space makes the next word field
        // 3, which is why the count below starts at 3 and finds user time at 14 and system time at
        // 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stol(f);
            if (i == 15) stime = std::stol(f);
        }
        return utime + stime;
    }

private:
    // True once the server's port accepts while the server still runs (a connection to a port
    // it failed to bind would reach whoever holds it).
    bool awaitListening() {
        // The limit is generous for a slow machine; normally the loop leaves at the first accepted
        // connection, trying about every 10 ms.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (ended()) return false;
            // This probe reaches the server as a client like any other, so the log may already
            // hold lines about it before the test makes its first connection.
            const int s = connectOnce();
            if (s >= 0) {
                ::close(s);
                // The second check catches a server that lost the port to another program and
                // ended between the first check and the connect.
                return !ended();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Reaps the server if it has ended (pid_ becomes -1).
    bool ended() {
        // Only 0 means the child is still running; its pid or an error both count as ended. With
        // pid_ at -1 the call would wait for any child, so awaitListening leaves as soon as this
        // returns true.
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return false;
        pid_ = -1;
        return true;
    }

    uint16_t port_ = 0;
    // -1 means there is no process to signal or reap; the other methods rely on that.
    pid_t pid_ = -1;
    std::string logPath_;
};

struct Conversation {
    std::string received;      // every byte until the server closed (or the limit passed)
    // Stays at -1 if the limit passed first, so a check for at least 0 proves that the connection
    // was closed.
    double closedAfterS = -1;  // seconds from the request to the close
};

// Sends `request` and reads until the server closes the connection or `limitS` pass.
Conversation converse(int s, const std::string& request, double limitS = 20) {
    // Takes over the descriptor and closes it at the end. A failed connect may be passed in as -1:
    // poll ignores negative descriptors, so the call waits out the limit and returns nothing
    // received and closedAfterS at -1, which the callers' checks report.
    Conversation c;
    const auto start = Clock::now();
    // Without MSG_NOSIGNAL, sending to a connection the server has already closed could end the
    // whole test program with SIGPIPE.
    if (!request.empty()) ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[1024];
    for (;;) {
        const double left = limitS - std::chrono::duration<double>(Clock::now() - start).count();
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        // The time left is worked out again on each round, so data arriving slowly cannot stretch
        // the limit. The added millisecond keeps a remainder such as 0.0004 s from becoming a zero
        // timeout and a busy loop.
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value usually a reset; both count as closed. A
        // reset is to be expected when the server closes with unread bytes waiting, as after two
        // requests in a row.
        if (n <= 0) {
            c.closedAfterS = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        c.received.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return c;
}

// The length is explicit because construction from a plain literal would stop at the zero byte: 22
// characters of request and the terminator make 23.
const std::string kRequestWithNul("<policy-file-request/>\0", 23);

TEST(PolicyServerProcessTest, AnswersTheRequestOnceAndClosesAboutFiveSecondsLater) {
    PolicyServerProcess server;
    const int s = server.connectOnce();
    ASSERT_GE(s, 0);
    // A second request right behind the first is neither read nor answered.
    Conversation c = converse(s, kRequestWithNul + kRequestWithNul);
    EXPECT_EQ(c.received, kDefaultPolicy + std::string(1, '\0'));
    // The close delay is 5 seconds. The lower bound allows for timing differences, the upper one
    // for a loaded machine.
    EXPECT_GE(c.closedAfterS, 4.0);
    EXPECT_LT(c.closedAfterS, 15.0);

    // The server is still running here and is later killed outright, so these lines are found only
    // if it has flushed its output by the time the connection closes.
    const std::string out = server.output();
    EXPECT_NE(out.find("Flash socket policy is [" + kDefaultPolicy + "]\n"), std::string::npos);
    EXPECT_NE(out.find("Accept a  Client ("), std::string::npos);
    EXPECT_NE(out.find("Receive from Client ("), std::string::npos);
    EXPECT_NE(out.find("Send to client [" + kDefaultPolicy + "]\n"), std::string::npos);
    EXPECT_NE(out.find(") \n\n"), std::string::npos);
}

TEST(PolicyServerProcessTest, OnlyTheExactRequestIsAnswered) {
    // The first argument is the time-out in seconds, the second the ports attribute.
    PolicyServerProcess server({"5", "55557,55560"});
    struct Case { std::string request; bool answered; };
    const std::vector<Case> cases = {
        {"<policy-file-request/>", true},
        {kRequestWithNul, true},
        {"<Policy-file-request/>", false},
        {"<policy-file-request />", false},
        {"<policy-file-request/>\n", false},
    };
    // The vector gets its full size before the threads start and each thread writes only its own
    // element, so no lock is needed and no element moves.
    std::vector<Conversation> results(cases.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Running the clients
        // side by side makes the test wait for one close delay instead of five.
        clients.emplace_back([&, i] { results[i] = converse(server.connectOnce(), cases[i].request); });
    }
    for (std::thread& t : clients) t.join();
    const std::string answer = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"55557,55560\" /></cross-domain-policy>";
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i].received, cases[i].answered ? answer + std::string(1, '\0') : std::string()) << i;
        // A refused request is not closed early: it is held for the same delay as an answered one.
        EXPECT_GE(results[i].closedAfterS, 4.0) << i;
    }
}

TEST(PolicyServerProcessTest, SilentClientIsClosedAfterTheTimeOutAndTheCloseDelay) {
    PolicyServerProcess server({"1"});
    Conversation c = converse(server.connectOnce(), "");
    EXPECT_TRUE(c.received.empty());
    // About 6 seconds are expected, so 5 still tells the sum apart from a time-out that replaced
    // the close delay.
    EXPECT_GE(c.closedAfterS, 5.0);   // 1 s time-out + 5 s
    EXPECT_LT(c.closedAfterS, 15.0);
}

TEST(PolicyServerProcessTest, ResetConnectionsDoNotSpinAndServingGoesOn) {
    PolicyServerProcess server;
    // The baseline is read after the server came up, so its start-up cost does not count.
    const long before = server.cpuTicks();
    for (int i = 0; i < 20; ++i) {
        int s = server.connectOnce();
        ASSERT_GE(s, 0);
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // shutdown.
        linger l{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(s);  // a reset, before any request
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A spinning receive loop would burn about 2 s of CPU here (200 ticks at 100 Hz).
    EXPECT_LT(server.cpuTicks() - before, 50);
    Conversation c = converse(server.connectOnce(), kRequestWithNul);
    EXPECT_EQ(c.received, kDefaultPolicy + std::string(1, '\0'));
}

TEST(PolicyServerProcessTest, ManyClientsAtOnceAreServedOrClosedAndServingGoesOn) {
    PolicyServerProcess server;
    // More than kMaxClients at the same moment, each sending its request as soon as it is
    // connected (a full listen queue may delay some connects by a SYN retry). They come from 64
    // loopback addresses, fewer than the per-address limit from each.
    const int clients = 300;
    std::vector<Conversation> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            int s = -1;
            for (int attempt = 0; attempt < 100 && s < 0; ++attempt) {
                s = server.connectOnce(1 + i % 64);
                if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // A client that never got through keeps its default result, whose closedAfterS of -1
            // fails the check below.
            if (s >= 0) results[i] = converse(s, kRequestWithNul, 30);
        });
    }
    for (std::thread& t : threads) t.join();
    int answered = 0, refused = 0;
    for (const Conversation& c : results) {
        // The comparison is with the exact answer, so a doubled or cut-off one lands in the other
        // branch and fails there for not being empty.
        if (c.received == kDefaultPolicy + std::string(1, '\0')) {
            ++answered;
        } else {
            EXPECT_TRUE(c.received.empty());
            ++refused;
        }
        EXPECT_GE(c.closedAfterS, 0.0);  // nobody is answered twice or left open
    }
    EXPECT_GE(answered, 200);
    EXPECT_EQ(answered + refused, clients);
    // Whether anyone is refused depends on how many connections overlap, so the log line is
    // required only if it happened.
    if (refused > 0) {
        EXPECT_NE(server.output().find("Connections closed unanswered (too many clients)"), std::string::npos);
    }
    // Once those are closed, the next client is served.
    Conversation later = converse(server.connectOnce(), kRequestWithNul);
    EXPECT_EQ(later.received, kDefaultPolicy + std::string(1, '\0'));
}

TEST(PolicyServerProcessTest, ARequestSplitOverSegmentsIsAnsweredOnce) {
    PolicyServerProcess server;
    struct Case {
        std::vector<std::string> parts;
        bool answered;
    };
    // The cuts fall inside the request, after its first character and before the trailing zero
    // byte. The last case has a space before the slash and must stay unanswered even when put
    // together from parts.
    const std::vector<Case> cases = {
        {{"<policy-", "file-request/>", std::string(1, '\0')}, true},
        {{"<policy-file-req", std::string("uest/>\0", 7)}, true},
        {{"<", "policy-file-request/>"}, true},
        {{"<policy-file-", std::string("request />\0", 11)}, false},
    };
    std::vector<Conversation> results(cases.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back([&, i] {
            const int s = server.connectOnce();
            if (s < 0) return;
            // With TCP_NODELAY a small part is sent at once instead of waiting for the previous
            // one to be acknowledged.
            const int on = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const std::vector<std::string>& parts = cases[i].parts;
            // The last part is left for converse, so its clock starts when that part is sent.
            for (size_t p = 0; p + 1 < parts.size(); ++p) {
                ::send(s, parts[p].data(), parts[p].size(), MSG_NOSIGNAL);
                // Each part goes out as a segment of its own, read before the next one arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
            results[i] = converse(s, parts.back());
        });
    }
    for (std::thread& t : clients) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i].received, cases[i].answered ? kDefaultPolicy + std::string(1, '\0') : std::string()) << i;
        // No minimum delay is asked for: in the first case the request is complete before the
        // final zero byte, so the server's delay may start about 0.4 s before the clock does.
        EXPECT_GE(results[i].closedAfterS, 0.0) << i;
    }
}

TEST(PolicyText, PerAddressLimitSetting) {
    struct Case {
        const char* value;  // null: not set
        int limit;
    };
    // The accepted range is 1 to 256, and -1 reports a bad setting. Unset gives 8, whereas set but
    // empty is an error, as are trailing letters.
    const Case cases[] = {{nullptr, 8}, {"3", 3},  {"1", 1},  {"256", 256}, {"257", -1},
                          {"0", -1},    {"-2", -1}, {"", -1}, {"4x", -1}};
    for (const Case& c : cases) {
        // The environment belongs to the whole test process and is inherited by servers started
        // later, so the variable is removed again at the end of the test.
        if (c.value != nullptr) {
            ::setenv(kPerAddressSetting, c.value, 1);
        } else {
            ::unsetenv(kPerAddressSetting);
        }
        EXPECT_EQ(perAddressLimitFromEnvironment(), c.limit) << (c.value ? c.value : "(not set)");
    }
    ::unsetenv(kPerAddressSetting);
}

TEST(PolicyServerProcessTest, OneAddressHoldingItsLimitOfIdleConnectionsLeavesOthersServed) {
    struct Case {
        const char* setting;  // null: the default
        int limit;
    };
    const Case cases[] = {{nullptr, 8}, {"3", 3}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> environment;
        if (c.setting != nullptr) environment.emplace_back(kPerAddressSetting, c.setting);
        // A long time-out: the idle connections stay open through the test.
        PolicyServerProcess server({"60"}, environment);
        // The test owns these descriptors; keeping them open is what uses up the address's limit.
        std::vector<int> idle;
        for (int i = 0; i < c.limit; ++i) {
            const int s = server.connectOnce(1);
            ASSERT_GE(s, 0) << c.limit;
            idle.push_back(s);
        }
        // One more from the same address is closed at once, unanswered.
        Conversation extra = converse(server.connectOnce(1), kRequestWithNul, 30);
        EXPECT_TRUE(extra.received.empty()) << c.limit;
        EXPECT_GE(extra.closedAfterS, 0.0) << c.limit;
        // The short time shows that the connection was turned away at accept and did not go
        // through the normal serving path.
        EXPECT_LT(extra.closedAfterS, 4.0) << c.limit;  // not the 5 s close delay of a served one
        // Another client is served meanwhile.
        Conversation other = converse(server.connectOnce(2), kRequestWithNul, 30);
        EXPECT_EQ(other.received, kDefaultPolicy + std::string(1, '\0')) << c.limit;
        EXPECT_NE(server.output().find("Connections closed unanswered (too many from one address)"), std::string::npos)
            << c.limit;
        // Once one of the idle connections ends, the address is served again.
        ::close(idle.back());
        idle.pop_back();
        Conversation again;
        // The server needs a moment to notice the closed connection, and until then a new one from
        // that address may still be refused. Each empty result is followed by a pause of 100 ms
        // before the next try.
        for (int attempt = 0; attempt < 100 && again.received.empty(); ++attempt) {
            again = converse(server.connectOnce(1), kRequestWithNul, 30);
            if (again.received.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(again.received, kDefaultPolicy + std::string(1, '\0')) << c.limit;
        for (int s : idle) ::close(s);
    }
}

TEST(PolicyServerProcessTest, RefusesAPolicyTextThatDoesNotFitAndABadPortSetting) {
    // 500 characters of ports and the text around them exceed the 511 that fit.
    const std::string ports(500, '5');
    // The processes are started by hand here because PolicyServerProcess waits for a listening
    // port, and these servers must end before they have one.
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(SOCKET_POLICY_SERVER_PATH, SOCKET_POLICY_SERVER_PATH, "5", ports.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // The exact value matters: 127 would mean that the program could not be started, and a signal
    // is ruled out by the check before.
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // 70000 lies above 65535, the highest port number. The policy text is the default one, so only
    // the port can cause the refusal.
    pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv(kPortSetting, "70000", 1);
        ::execl(SOCKET_POLICY_SERVER_PATH, SOCKET_POLICY_SERVER_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // The port is a valid drawn one this time, which leaves the per-address limit of 0 as the
    // reason to exit.
    pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv(kPortSetting, std::to_string(pellamartest::drawListenPort()).c_str(), 1);
        ::setenv(kPerAddressSetting, "0", 1);
        ::execl(SOCKET_POLICY_SERVER_PATH, SOCKET_POLICY_SERVER_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
