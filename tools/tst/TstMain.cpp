// tst /r:<script> /o:<output> [/m]
//
// Runs a telnet script of the calibration uploads: the first line names the host (optionally
// host:port; otherwise the port is PELLAMAR_TELNET_PORT, else 23), then one command a line:
//   WAIT "text"   read from the server until the text has arrived (15 s at the most)
//   SEND "text"   send the text; \m stands for the Enter key (CR LF), every other character,
//                 backslashes included, goes out as written
// Everything the server sends (telnet option negotiation taken out) is written to the output
// file. Options the server asks for are refused. /m (run minimised) is accepted and has no
// effect here. Exit code 0 when the script ran to its end, 1 for bad arguments or an unreadable
// script, 2 when the connection failed, 3 when a WAIT timed out.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

class Session {
public:
    Session(int socket, std::FILE* output) : socket_(socket), output_(output) {}

    bool sendAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(socket_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `text` has arrived since the last WAIT; false on time-out or close.
    bool waitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        for (;;) {
            const size_t at = pending_.find(text);
            if (at != std::string::npos) {
                pending_.erase(0, at + text.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            unsigned char buffer[1024];
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            take(buffer, static_cast<size_t>(n));
        }
    }

private:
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
        if (output_ != nullptr && !plain.empty()) {
            std::fwrite(plain.data(), 1, plain.size(), output_);
            std::fflush(output_);
        }
    }

    int socket_;
    std::FILE* output_;
    std::string pending_;
    int state_ = 0;
    unsigned char verb_ = 0;
};

int connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int s = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(s);
        s = -1;
    }
    ::freeaddrinfo(found);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scriptPath, outputPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("/r:", 0) == 0) {
            scriptPath = optionValue(a);
        } else if (a.rfind("/o:", 0) == 0) {
            outputPath = optionValue(a);
        } else if (a != "/m") {
            std::fprintf(stderr, "tst: unknown option %s\n", a.c_str());
            return 1;
        }
    }
    if (scriptPath.empty()) {
        std::fprintf(stderr, "usage: tst /r:<script> [/o:<output>] [/m]\n");
        return 1;
    }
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

    std::string host = lines[0];
    const char* envPort = std::getenv("PELLAMAR_TELNET_PORT");
    std::string port = envPort != nullptr && *envPort ? envPort : "23";
    if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        port = host.substr(colon + 1);
        host.erase(colon);
    }
    const int s = connectTo(host, port);
    if (s < 0) {
        if (output != nullptr) std::fprintf(output, "\ntst: cannot connect to %s port %s\n", host.c_str(), port.c_str());
        std::fprintf(stderr, "tst: cannot connect to %s port %s\n", host.c_str(), port.c_str());
        if (output != nullptr) std::fclose(output);
        return 2;
    }
    Session session(s, output);
    int status = 0;
    for (size_t i = 1; i < lines.size() && status == 0; ++i) {
        const std::string& line = lines[i];
        std::string argument;
        if (line.rfind("WAIT", 0) == 0 && quotedArgument(line, &argument)) {
            if (!session.waitFor(argument)) {
                if (output != nullptr) std::fprintf(output, "\ntst: timed out waiting for \"%s\"\n", argument.c_str());
                status = 3;
            }
        } else if (line.rfind("SEND", 0) == 0 && quotedArgument(line, &argument)) {
            if (!session.sendAll(expandSend(argument))) status = 2;
        } else if (!line.empty() && output != nullptr) {
            std::fprintf(output, "\ntst: line %zu ignored\n", i + 1);
        }
    }
    // Let the server see the last line before the connection goes.
    ::shutdown(s, SHUT_WR);
    char drain[256];
    pollfd p{s, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(s, drain, sizeof drain, 0) > 0) {
    }
    ::close(s);
    if (output != nullptr) std::fclose(output);
    return status;
}
