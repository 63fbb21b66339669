// A small telnet server on 127.0.0.1 that stands in for the simulator's shell during calibration
// uploads: it asks one telnet option (so the client's negotiation is exercised), prompts
// "login: ", takes any user name, then prompts "# " after every line, records every line it
// receives, and closes the session after "exit". Sessions are served one after another.
//
// A chatty server (setChatty) stands in for a shell that never lets a session end: after "exit"
// or after the client half-closes the connection it keeps printing a line every 20 ms until the
// client closes the connection or the server stops.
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
    // Set before start().
    void setChatty(bool on) { chatty_ = on; }
    // Lines printed by a chatty server after the session should have ended, all sessions.
    int chatterLines() const { return chatter_; }

    // Every line received so far (line ends taken off), all sessions in order.
    std::vector<std::string> lines() const;
    // Sessions that have ended with "exit" or a close.
    int finishedSessions() const;
    // Waits until `count` sessions have finished or `timeoutMs` passed; true when they have.
    bool waitForSessions(int count, int timeoutMs) const;

private:
    void serve();
    void session(int socket);
    void chatter(int socket);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    bool chatty_ = false;
    std::atomic<int> chatter_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    int finished_ = 0;
};
