// davozhost: a DAVOZ host stand-in to run by hand. It starts a registrar and control processes on
// one address, prints what they receive and, with a group, announces the host every second.
//
//   davozhost [--bind 127.0.0.1] [--port 28999] [--process NAME]... [--group 224.7.7.7]
//             [--announce-port 28995] [--interface 127.0.0.1] [--description TEXT] [--filter TEXT]
//             [--set PROCESS:VARIABLE=VALUE]... [--strict 1]
// Without --process the processes are DA_PROCESS and DEFIB. Stops on SIGINT or SIGTERM.
//
// Every packet a process receives is printed with its value. Lines on standard input act on a
// process (one command a line; "ok" or "davozhost: ..." on standard output for each):
//   set PROCESS VARIABLE VALUE      the process's variable (sent to whoever subscribed to it)
//   send PROCESS NAME VALUE         a packet to every client: a number as a float, else a text
//   event PROCESS ID [ARGUMENT]...  an event to every client: integers as integers, other
//                                   numbers as floats, anything else as a text
// The end of standard input leaves the host running. With --strict 1 a connection to the
// registrar or a process that its peer closes before sending one whole frame (a client of the
// protocol always speaks first) ends the host: "davozhost: connection without a frame" on
// standard error, exit status 1.
#include "DavozHost.h"

#include "DavozWire.h"

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: davozhost [--bind ADDR] [--port N] [--process NAME]... [--group GROUP] [--announce-port N]\n"
                 "                 [--interface ADDR] [--description TEXT] [--filter TEXT] [--set PROCESS:VAR=VALUE]...\n"
                 "                 [--strict 1]\n");
    return 2;
}

bool parseNumber(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// One command line from standard input; the answer line.
std::string runCommand(davozhost::DavozHost& host, const std::string& line) {
    std::istringstream in(line);
    std::string command, processName;
    if (!(in >> command)) return "";
    if (!(in >> processName)) return "davozhost: " + command + ": a process name is missing";
    davozhost::HostProcess* process = host.process(processName);
    if (process == nullptr) return "davozhost: no process " + processName;
    if (command == "set" || command == "send") {
        std::string name, value;
        if (!(in >> name) || !(in >> value)) return "davozhost: " + command + " PROCESS NAME VALUE";
        double number = 0.0;
        const bool numeric = parseNumber(value, &number);
        if (command == "set") {
            if (numeric) process->setFloat(name, static_cast<float>(number));
            else process->setText(name, value);
        } else if (numeric) {
            process->sendPacket(name, 2, davozhost::floatValue(static_cast<float>(number)));
        } else {
            process->sendPacket(name, 3, davozhost::textValue(value));
        }
        return "ok";
    }
    if (command == "event") {
        std::string idText, argument;
        double id = 0.0;
        if (!(in >> idText) || !parseNumber(idText, &id) || id < 0 || id > 65535 || id != std::floor(id))
            return "davozhost: event PROCESS ID [ARGUMENT]... (ID 0..65535)";
        std::vector<davozhost::EventArgument> arguments;
        while (in >> argument) {
            double number = 0.0;
            if (parseNumber(argument, &number) && number == std::floor(number) && number >= -32768 && number <= 32767)
                arguments.push_back(davozhost::EventArgument::integer(static_cast<int16_t>(number)));
            else if (parseNumber(argument, &number))
                arguments.push_back(davozhost::EventArgument::number(static_cast<float>(number)));
            else
                arguments.push_back(davozhost::EventArgument::text(argument));
        }
        // Sent to every client whether or not it asked for this event.
        process->sendEvent(static_cast<uint16_t>(id), arguments, true);
        return "ok";
    }
    return "davozhost: unknown command " + command + " (set, send, event)";
}

bool parsePort(const char* text, uint16_t* port) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < 0 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    davozhost::HostOptions options;
    options.registrarPort = 28999;
    bool namedProcesses = false;
    bool strict = false;
    std::vector<std::string> settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--bind") {
            options.bind = value;
        } else if (arg == "--port") {
            if (!parsePort(value, &options.registrarPort)) return usage();
        } else if (arg == "--process") {
            if (!namedProcesses) options.processes.clear();
            namedProcesses = true;
            options.processes.push_back(value);
        } else if (arg == "--group") {
            options.group = value;
        } else if (arg == "--announce-port") {
            if (!parsePort(value, &options.announcePort)) return usage();
        } else if (arg == "--interface") {
            options.announceInterface = value;
        } else if (arg == "--description") {
            options.description = value;
        } else if (arg == "--filter") {
            options.filter = value;
        } else if (arg == "--set") {
            settings.push_back(value);
        } else if (arg == "--strict") {
            strict = std::strcmp(value, "1") == 0;
        } else {
            return usage();
        }
    }
    davozhost::DavozHost host(options);
    host.setEcho(true);
    for (const std::string& s : settings) {
        const size_t colon = s.find(':');
        const size_t equals = s.find('=');
        if (colon == std::string::npos || equals == std::string::npos || equals < colon) return usage();
        davozhost::HostProcess* p = host.process(s.substr(0, colon));
        if (p == nullptr) return usage();
        p->setText(s.substr(colon + 1, equals - colon - 1), s.substr(equals + 1));
    }
    if (!host.start()) {
        std::fprintf(stderr, "davozhost: could not start on %s\n", options.bind.c_str());
        return 1;
    }
    std::printf("davozhost: registrar on %s\n", host.registrar().address().c_str());
    for (const std::string& name : options.processes) {
        std::printf("davozhost: %s on %s\n", name.c_str(), host.process(name)->address().c_str());
    }
    if (!options.group.empty()) {
        std::printf("davozhost: announcing on %s:%u\n", options.group.c_str(), options.announcePort);
    }
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Commands from standard input until it ends; the host runs until a signal.
    bool input = true;
    std::string pending;
    const auto frameless = [&] {
        int n = host.registrar().framelessConnections();
        for (const std::string& name : options.processes) n += host.process(name)->framelessConnections();
        return n;
    };
    while (stopRequested == 0) {
        if (strict && frameless() > 0) {
            std::fprintf(stderr, "davozhost: connection without a frame\n");
            host.stop();
            return 1;
        }
        if (!input) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input = false;
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string answer = runCommand(host, pending.substr(0, end));
            pending.erase(0, end + 1);
            if (!answer.empty()) {
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }
        if (pending.size() > 65536) pending.clear();  // no line end in sight: not a command
    }
    host.stop();
    return 0;
}
