// tst /r:<script> /o:<output> [/t:<seconds>] [/m]
//
// Runs a telnet script of the calibration uploads: the first line names the host (optionally
// host:port; otherwise the port is PELLAMAR_TELNET_PORT, else 23), then one command a line:
//   WAIT "text"   read from the server until the text has arrived (15 s at the most)
//   SEND "text"   send the text; \m stands for the Enter key (CR LF), every other character,
//                 backslashes included, goes out as written
// After the last line tst half-closes the connection and reads until the server closes it or has
// been silent for 2 s.
//
// The whole run - connecting, every WAIT and SEND, and that last read - ends within an overall
// deadline, whatever the server does: /t:<seconds> (1 to 3600), 60 s by default. A run that
// reaches it is a failure.
//
// Everything the server sends (telnet option negotiation taken out) is written to the output
// file, up to kTranscriptLimitBytes (1 MiB) of it: past that the rest is read and dropped, and
// the transcript (and standard error) says once that it was cut, as a "tst: " line, so that the
// upload counts as failed. What a WAIT searches is held in memory up to 256 KiB (its newest
// 64 KiB kept beyond that), so a server that never stops sending costs no more memory. Options the server asks for are refused. /m (run minimised) is accepted and has no
// effect here. Exit code 0 when the script ran to its end, 1 for bad arguments or an unreadable
// script, 2 when the connection failed, 3 when a WAIT timed out, 4 when the overall deadline
// passed. Every failure after the start is also written to the output file as a line that
// begins with "tst: ".
#include "TstClock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr int kWaitSeconds = 15;
constexpr int kDrainSilenceMs = 2000;
constexpr int kDefaultDeadlineSeconds = 60;
constexpr size_t kTranscriptLimitBytes = 1024 * 1024;
constexpr size_t kPendingLimitBytes = 256 * 1024, kPendingKeptBytes = 64 * 1024;

using tst::Clock;
using tst::kMaximumDeadlineSeconds;
using tst::msUntil;

std::string optionValue(const std::string& arg) {
    std::string v = arg.substr(3);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The text between the first and the last quotation mark of a command line.
bool quotedArgument(const std::string& line, std::string* out) {
    const size_t a = line.find('"');
    const size_t b = line.rfind('"');
    if (a == std::string::npos || b == a) return false;
    *out = line.substr(a + 1, b - a - 1);
    return true;
}

std::string expandSend(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'm') {
            out += "\r\n";
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One telnet session on a non-blocking socket; every call returns by the overall deadline.
class Session {
public:
    Session(int socket, std::FILE* output, Clock::time_point deadline)
        : socket_(socket), output_(output), deadline_(deadline) {}

    bool pastDeadline() const { return Clock::now() >= deadline_; }

    // False when the connection failed or the deadline passed before everything was sent.
    bool sendAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(socket_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // The server does not read: wait for room, but never past the deadline.
                pollfd p{socket_, POLLOUT, 0};
                const int wait = msUntil(deadline_);
                if (wait == 0 || ::poll(&p, 1, wait) < 0) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    enum class Wait { Found, TimedOut, Closed, Deadline };

    // Reads until `text` has arrived since the last WAIT, for 15 s at the most.
    Wait waitFor(const std::string& text) {
        const auto waitEnd = std::min(Clock::now() + std::chrono::seconds(kWaitSeconds), deadline_);
        for (;;) {
            const size_t at = pending_.find(text);
            if (at != std::string::npos) {
                pending_.erase(0, at + text.size());
                return Wait::Found;
            }
            const int left = msUntil(waitEnd);
            if (left == 0) return waitEnd >= deadline_ || pastDeadline() ? Wait::Deadline : Wait::TimedOut;
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            const int r = readSome();
            if (r < 0) return Wait::Closed;
        }
    }

    // After the script: reads until the server closes the connection or has been silent for 2 s
    // (true); false when the deadline comes first (a server that keeps talking never ends it).
    bool drain() {
        for (;;) {
            const int left = msUntil(deadline_);
            if (left == 0) return false;
            pollfd p{socket_, POLLIN, 0};
            const int ready = ::poll(&p, 1, std::min(left, kDrainSilenceMs));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return true;
            }
            if (ready == 0) return left > kDrainSilenceMs;  // silent for the whole 2 s
            if (readSome() < 0) return true;
        }
    }

private:
    // One read into the session; the byte count, 0 when nothing was there, -1 on close or error.
    int readSome() {
        unsigned char buffer[1024];
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n == 0) return -1;
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        take(buffer, static_cast<size_t>(n));
        return static_cast<int>(n);
    }

    // Strips telnet commands (refusing every option) and keeps the data.
    void take(const unsigned char* data, size_t n) {
        std::string plain;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = data[i];
            switch (state_) {
            case 0:
                if (c == IAC) {
                    state_ = 1;
                } else {
                    plain.push_back(static_cast<char>(c));
                }
                break;
            case 1:
                if (c == DO || c == DONT || c == WILL || c == WONT) {
                    verb_ = c;
                    state_ = 2;
                } else if (c == SB) {
                    state_ = 3;
                } else {
                    if (c == IAC) plain.push_back(static_cast<char>(c));
                    state_ = 0;
                }
                break;
            case 2: {
                if (verb_ == DO) {
                    const unsigned char answer[3] = {IAC, WONT, c};
                    sendAll(std::string(reinterpret_cast<const char*>(answer), 3));
                } else if (verb_ == WILL) {
                    const unsigned char answer[3] = {IAC, DONT, c};
                    sendAll(std::string(reinterpret_cast<const char*>(answer), 3));
                }
                state_ = 0;
                break;
            }
            case 3:
                if (c == IAC) state_ = 4;
                break;
            case 4:
                state_ = c == SE ? 0 : 3;
                break;
            }
        }
        pending_ += plain;
        if (pending_.size() > kPendingLimitBytes) pending_.erase(0, pending_.size() - kPendingKeptBytes);
        if (output_ != nullptr && !plain.empty()) {
            const size_t room = kTranscriptLimitBytes - std::min(written_, kTranscriptLimitBytes);
            const size_t now = std::min(room, plain.size());
            if (now > 0) {
                std::fwrite(plain.data(), 1, now, output_);
                written_ += now;
            }
            if (now < plain.size() && !cut_) {
                cut_ = true;
                const char* text = "the transcript was cut at 1 MiB (1048576 bytes): the server sent more";
                std::fprintf(output_, "\ntst: %s\n", text);
                std::fprintf(stderr, "tst: %s\n", text);
            }
            std::fflush(output_);
        }
    }

    int socket_;
    std::FILE* output_;
    Clock::time_point deadline_;
    std::string pending_;
    size_t written_ = 0;  // bytes of the server's data in the transcript
    bool cut_ = false;
    int state_ = 0;
    unsigned char verb_ = 0;
};

// A non-blocking connection to host:port, made before the deadline; -1 when none could be made.
int connectTo(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int s = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            const int wait = msUntil(deadline);
            if (wait > 0 && ::poll(&p, 1, wait) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0) {
                break;
            }
        }
        ::close(s);
        s = -1;
    }
    ::freeaddrinfo(found);
    return s;
}

// The overall deadline of /t:<seconds>; 0 when the text is not a number from 1 to 3600.
int deadlineSeconds(const std::string& text) {
    if (text.empty() || text.size() > 4) return 0;
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= kMaximumDeadlineSeconds ? v : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point started = Clock::now();
    std::string scriptPath, outputPath;
    // The deadline: /t: on the command line, else the one the calibration programs hand over in
    // the environment, else the default. A malformed value in the environment is no deadline of
    // anyone's: the default holds.
    int deadlineS = kDefaultDeadlineSeconds;
    if (const char* handed = std::getenv("PELLAMAR_TST_DEADLINE"); handed != nullptr && *handed != '\0') {
        if (const int s = deadlineSeconds(handed); s != 0) deadlineS = s;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("/r:", 0) == 0) {
            scriptPath = optionValue(a);
        } else if (a.rfind("/o:", 0) == 0) {
            outputPath = optionValue(a);
        } else if (a.rfind("/t:", 0) == 0) {
            deadlineS = deadlineSeconds(optionValue(a));
            if (deadlineS == 0) {
                std::fprintf(stderr, "tst: %s: the deadline is a number of seconds from 1 to %d\n", a.c_str(),
                             kMaximumDeadlineSeconds);
                return 1;
            }
        } else if (a != "/m") {
            std::fprintf(stderr, "tst: unknown option %s\n", a.c_str());
            return 1;
        }
    }
    if (scriptPath.empty()) {
        std::fprintf(stderr, "usage: tst /r:<script> [/o:<output>] [/t:<seconds>] [/m]\n");
        return 1;
    }
    const Clock::time_point deadline = started + std::chrono::seconds(deadlineS);
    std::ifstream in(scriptPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tst: cannot read %s\n", scriptPath.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.empty() || lines[0].empty()) {
        std::fprintf(stderr, "tst: the script names no host\n");
        return 1;
    }
    std::FILE* output = outputPath.empty() ? nullptr : std::fopen(outputPath.c_str(), "ab");
    const auto fail = [&](const std::string& text) {
        if (output != nullptr) {
            std::fprintf(output, "\ntst: %s\n", text.c_str());
            std::fflush(output);
        }
        std::fprintf(stderr, "tst: %s\n", text.c_str());
    };
    const std::string deadlineText = "the upload did not end within its deadline of " + std::to_string(deadlineS) + " s";

    std::string host = lines[0];
    const char* envPort = std::getenv("PELLAMAR_TELNET_PORT");
    std::string port = envPort != nullptr && *envPort ? envPort : "23";
    if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        port = host.substr(colon + 1);
        host.erase(colon);
    }
    const int s = connectTo(host, port, deadline);
    if (s < 0) {
        if (Clock::now() >= deadline) {
            fail(deadlineText);
            if (output != nullptr) std::fclose(output);
            return 4;
        }
        fail("cannot connect to " + host + " port " + port);
        if (output != nullptr) std::fclose(output);
        return 2;
    }
    Session session(s, output, deadline);
    int status = 0;
    for (size_t i = 1; i < lines.size() && status == 0; ++i) {
        const std::string& line = lines[i];
        std::string argument;
        if (line.rfind("WAIT", 0) == 0 && quotedArgument(line, &argument)) {
            const Session::Wait w = session.waitFor(argument);
            if (w == Session::Wait::Deadline) {
                fail(deadlineText);
                status = 4;
            } else if (w == Session::Wait::Closed) {
                // The cause is the peer's close (or a failed read), not the wait's 15 s.
                if (output != nullptr)
                    std::fprintf(output, "\ntst: the peer closed the connection while waiting for \"%s\"\n",
                                 argument.c_str());
                status = 3;
            } else if (w != Session::Wait::Found) {
                if (output != nullptr) std::fprintf(output, "\ntst: timed out waiting for \"%s\"\n", argument.c_str());
                status = 3;
            }
        } else if (line.rfind("SEND", 0) == 0 && quotedArgument(line, &argument)) {
            if (!session.sendAll(expandSend(argument))) {
                if (session.pastDeadline()) {
                    fail(deadlineText);
                    status = 4;
                } else {
                    status = 2;
                }
            }
        } else if (!line.empty() && output != nullptr) {
            std::fprintf(output, "\ntst: line %zu ignored\n", i + 1);
        }
    }
    // Let the server see the last line before the connection goes; a server that goes on talking
    // is read until the deadline, then the run ends as a failure.
    ::shutdown(s, SHUT_WR);
    if (!session.drain() && status == 0) {
        fail(deadlineText);
        status = 4;
    }
    ::close(s);
    if (output != nullptr) std::fclose(output);
    return status;
}
