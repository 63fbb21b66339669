// defibhost: a simulator stand-in whose defibrillation process reports the shocks and pace pulses
// typed on standard input, as a mannequin reports what it measured for a real defibrillator or
// pacer. It starts a registrar with the processes DA_PROCESS and DEFIB on one address and
// announces the host on the discovery group.
//
//   defibhost [--bind 127.0.0.1] [--port 28999] [--group 224.7.7.7] [--announce-port 28995]
//             [--interface 127.0.0.1] [--description TEXT]
// Lines on standard input:
//   shock N        a shock measured as the digital value N (DEFIB_DIG)
//   pace N [K]     K pace pulses (default 1) measured as N each (PACE_DIG)
//   quit           stops (as do the end of the input, SIGINT and SIGTERM)
#include "DavozHost.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr uint16_t kCaptureEventId = 6301;

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: defibhost [--bind ADDR] [--port N] [--group GROUP] [--announce-port N] [--interface ADDR]\n"
                 "                 [--description TEXT]\n"
                 "then on standard input: shock N | pace N [COUNT] | quit\n");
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
    options.group = "224.7.7.7";
    options.description = "Defibrillation stand-in";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--bind") options.bind = value;
        else if (arg == "--port") {
            if (!parsePort(value, &options.registrarPort)) return usage();
        } else if (arg == "--group") options.group = value;
        else if (arg == "--announce-port") {
            if (!parsePort(value, &options.announcePort)) return usage();
        } else if (arg == "--interface") options.announceInterface = value;
        else if (arg == "--description") options.description = value;
        else return usage();
    }
    davozhost::DavozHost host(options);
    davozhost::HostProcess* defib = host.process("DEFIB");
    if (defib == nullptr) return 1;
    defib->setFloat("DEFIB_DIG", 0.0f);
    defib->setText("DEFIB_TABLE", "0");
    if (!host.start()) {
        std::fprintf(stderr, "defibhost: could not start on %s\n", options.bind.c_str());
        return 1;
    }
    std::printf("defibhost: registrar on %s, announcing on %s:%u\n", host.registrar().address().c_str(),
                options.group.c_str(), options.announcePort);
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::string line;
    while (stopRequested == 0 && std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        double value = 0;
        long count = 1;
        if (!(words >> verb)) continue;
        if (verb == "quit") break;
        if (!(words >> value) || !std::isfinite(value) || std::fabs(value) > 1e9) {
            std::fprintf(stderr, "defibhost: expected a finite number after %s\n", verb.c_str());
            continue;
        }
        long given = 0;
        if (verb == "pace" && (words >> given)) {
            if (given < 1 || given > 100) {
                std::fprintf(stderr, "defibhost: a count of 1 to 100 pulses\n");
                continue;
            }
            count = given;
        }
        const char* variable = verb == "shock" ? "DEFIB_DIG" : verb == "pace" ? "PACE_DIG" : nullptr;
        if (variable == nullptr) {
            std::fprintf(stderr, "defibhost: shock N, pace N [COUNT] or quit\n");
            continue;
        }
        for (long k = 0; k < count; ++k) {
            defib->sendEvent(kCaptureEventId,
                             {davozhost::EventArgument::text(variable), davozhost::EventArgument::number(static_cast<float>(value))},
                             true);
            // A mannequin's pulses come at the pacer's rate, not all at once.
            if (count > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("defibhost: sent %ld %s %g\n", count, variable, value);
        std::fflush(stdout);
    }
    host.stop();
    return 0;
}
