// faketelnetd [--chatty] [port]: a telnet target for trying the calibration uploads by hand. It
// listens on 127.0.0.1 (port 2323 by default), prompts "login: " and "# ", and prints every line
// it is sent. --chatty: after "exit" or a half-close it keeps printing until the client closes.
#include "FakeTelnetServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    int first = 1;
    bool chatty = false;
    if (argc > 1 && std::strcmp(argv[1], "--chatty") == 0) {
        chatty = true;
        first = 2;
    }
    const int port = argc > first ? std::atoi(argv[first]) : 2323;
    if (port < 0 || port > 65535 || argc > first + 1) {
        std::fprintf(stderr, "usage: faketelnetd [--chatty] [port]\n");
        return 1;
    }
    FakeTelnetServer server;
    server.setChatty(chatty);
    if (!server.start(static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "faketelnetd: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("faketelnetd listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    size_t shown = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto lines = server.lines();
        for (; shown < lines.size(); ++shown) std::printf("%s\n", lines[shown].c_str());
        std::fflush(stdout);
    }
}
