/*
 * Accepts loopback connections on one background thread and reduces each byte stream to plain text
 * lines, with telnet commands taken out. start() binds the port and launches serve(), which runs
 * one session() at a time and counts it once its socket is closed. The recorded lines and the
 * session count are shared with the caller under mutex_, and changed_ wakes whoever waits for
 * sessions. stop() clears running_, which the loops check between short waits, and then joins the
 * thread.
 */
#include "FakeTelnetServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr unsigned char IAC = 255, DO = 253, DONT = 254, WILL = 251, WONT = 252, SB = 250, SE = 240;
constexpr unsigned char OPTION_TERMINAL_TYPE = 24;

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into
// a false return instead of a SIGPIPE that would end the process.
bool sendAll(int s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

FakeTelnetServer::~FakeTelnetServer() { stop(); }

bool FakeTelnetServer::start(uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    // For port 0 the system picks the number, so it is read back from the socket.
    port_ = ntohs(a.sin_port);
    // Set before the thread exists: serve() would leave its loop at once if it saw false.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void FakeTelnetServer::stop() {
    // The exchange lets only one call do the shutdown, so the destructor may follow an explicit
    // stop().
    if (!running_.exchange(false)) return;
    // The thread still polls the listener, so it is joined before the descriptor is closed.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    listener_ = -1;
}

std::vector<std::string> FakeTelnetServer::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int FakeTelnetServer::finishedSessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

bool FakeTelnetServer::waitForSessions(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= count; });
}

void FakeTelnetServer::serve() {
    while (running_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms limit bounds how long an idle server takes to notice stop().
        if (::poll(&p, 1, 100) <= 0) continue;
        const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        session(s);
        ::close(s);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++finished_;
        }
        changed_.notify_all();
    }
}

void FakeTelnetServer::session(int s) {
    const unsigned char ask[3] = {IAC, DO, OPTION_TERMINAL_TYPE};
    if (!sendAll(s, std::string(reinterpret_cast<const char*>(ask), 3)) || !sendAll(s, "login: ")) return;
    std::string line;
    // 0 is plain data, 1 follows IAC, 2 expects the option byte, 3 is inside a subnegotiation and
    // 4 follows an IAC in there. It outlives each recv, so a command split across two reads is
    // still recognised.
    int state = 0;  // telnet command parsing, as a client might send negotiation answers
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        unsigned char buffer[512];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n == 0 && chatty_) {
            chatter(s);  // the client has half-closed: a chatty shell goes on all the same
            return;
        }
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char c = buffer[i];
            if (state == 1) {
                state = (c == DO || c == DONT || c == WILL || c == WONT) ? 2 : (c == SB ? 3 : 0);
                continue;
            }
            if (state == 2) {
                state = 0;
                continue;
            }
            if (state == 3) {
                if (c == IAC) state = 4;
                continue;
            }
            if (state == 4) {
                state = c == SE ? 0 : 3;
                continue;
            }
            if (c == IAC) {
                state = 1;
                continue;
            }
            if (c == '\r' || c == '\n' || c == '\0') {
                // CR always ends a line, even an empty one; LF does so only when text is pending.
                // "ab\r\n" therefore gives one line: CR records "ab" and LF finds nothing left.
                if (c == '\r' || (c == '\n' && !line.empty())) {
                    const std::string done = line;
                    line.clear();
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lines_.push_back(done);
                    }
                    changed_.notify_all();
                    // The line is recorded before this test, so "exit" appears in lines() too.
                    // Bytes after it in the same read are dropped.
                    if (done == "exit") {
                        if (chatty_) chatter(s);
                        return;
                    }
                    sendAll(s, "# ");
                }
                continue;
            }
            line.push_back(static_cast<char>(c));
        }
    }
}

void FakeTelnetServer::chatter(int s) {
    while (running_) {
        // Never blocks: a client that reads nothing only fills its buffer; one that has closed
        // the connection makes the send fail, which ends the session.
        const ssize_t n = ::send(s, "still busy\r\n", 12, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full buffer or an interrupted call is retried after the pause and not counted.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (n > 0) ++chatter_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
