// dorvicplayer: stands in for the Dorvic mannequin's eye and sound player.
//
//   dorvicplayer [--block NAME] [--ready VALUE] [--interval MS] [--count N]
//
// Waits for the block NAME (default: the environment's PELLAMAR_DORVIC_BLOCK as the simulation
// engine reads it, else "dorvicXControlSHM"), writes VALUE (default 1) as its sound-ready value
// (0 when it ends), and prints a line whenever the commands or the run flag change, and when the
// heartbeat is more than 2 s old. A new block under the same name (a new patient attach) is
// followed. Runs until SIGINT/SIGTERM, or for N polls when --count is given.
#include "DorvicPlayer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

bool parseNumber(const char* text, double low, double high, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: dorvicplayer [--block NAME] [--ready VALUE] [--interval MS] [--count N]\n");
    return 2;
}

bool sameCommands(const dorvicplayer::Frame& a, const dorvicplayer::Frame& b) {
    return std::memcmp(a.commands, b.commands, sizeof a.commands) == 0 && a.runFlag == b.runFlag;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = dorvicplayer::defaultBlockName();
    double ready = 1.0, intervalMs = 100.0, count = 0.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--block") {
            name = value;
        } else if (arg == "--ready") {
            if (!parseNumber(value, -1e9, 1e9, &ready)) return usage();
        } else if (arg == "--interval") {
            if (!parseNumber(value, 1, 60000, &intervalMs)) return usage();
        } else if (arg == "--count") {
            if (!parseNumber(value, 0, 1e9, &count)) return usage();
        } else {
            return usage();
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    dorvicplayer::Player player;
    dorvicplayer::Frame last;
    bool haveLast = false, staleReported = false, waitingReported = false;
    for (long poll = 0; g_stop == 0 && (count == 0.0 || poll < static_cast<long>(count)); ++poll) {
        if (!player.isOpen() ? player.open(name) : player.reopenIfReplaced()) {
            if (waitingReported || !haveLast) std::printf("block %s mapped\n", name.c_str());
            waitingReported = false;
            player.writeSoundReady(static_cast<float>(ready));
            dorvicplayer::Frame frame;
            player.read(&frame);
            if (!haveLast || !sameCommands(frame, last)) {
                std::printf("%s\n", dorvicplayer::describe(frame).c_str());
                last = frame;
                haveLast = true;
            }
            const int64_t ageUs = dorvicplayer::wallClockUs() - frame.heartbeatUs();
            if (ageUs > 2000000 && !staleReported) {
                std::printf("heartbeat is %.1f s old\n", double(ageUs) / 1e6);
                staleReported = true;
            } else if (ageUs <= 2000000) {
                staleReported = false;
            }
        } else if (!waitingReported) {
            std::printf("waiting for block %s\n", name.c_str());
            waitingReported = true;
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(intervalMs * 1000.0)));
    }
    // A player that ends is no longer ready: the simulation side silences its sounds and sets them
    // again when a player writes its ready value anew.
    if (player.isOpen()) player.writeSoundReady(0.0f);
    return 0;
}
