// A small telnet server on 127.0.0.1 that stands in for the simulator's shell during calibration
// uploads: it asks one telnet option (so the client's negotiation is exercised), prompts
// "login: ", takes any user name, then prompts "# " after every line, records every line it
// receives, and closes the session after "exit". Sessions are served one after another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeTelnetServer {
public:
    FakeTelnetServer() = default;
    ~FakeTelnetServer();

    // Listens on 127.0.0.1:port (0: any free port) and starts serving. False when it cannot.
    bool start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }

    // Every line received so far (line ends taken off), all sessions in order.
    std::vector<std::string> lines() const;
    // Sessions that have ended with "exit" or a close.
    int finishedSessions() const;
    // Waits until `count` sessions have finished or `timeoutMs` passed; true when they have.
    bool waitForSessions(int count, int timeoutMs) const;

private:
    void serve();
    void session(int socket);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    int finished_ = 0;
};
