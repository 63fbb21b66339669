// davozhost: a DAVOZ host stand-in to run by hand. It starts a registrar and control processes on
// one address, prints what they receive and, with a group, announces the host every second.
//
//   davozhost [--bind 127.0.0.1] [--port 28999] [--process NAME]... [--group 224.7.7.7]
//             [--announce-port 28995] [--interface 127.0.0.1] [--description TEXT] [--filter TEXT]
//             [--set PROCESS:VARIABLE=VALUE]...
// Without --process the processes are DA_PROCESS and DEFIB. Stops on SIGINT or SIGTERM.
#include "DavozHost.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: davozhost [--bind ADDR] [--port N] [--process NAME]... [--group GROUP] [--announce-port N]\n"
                 "                 [--interface ADDR] [--description TEXT] [--filter TEXT] [--set PROCESS:VAR=VALUE]...\n");
    return 2;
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
    while (stopRequested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host.stop();
    return 0;
}
