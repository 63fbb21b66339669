// What the DAVOZ system tests share: one test's own ports and groups, announcing floods from
// other loopback addresses (each 127.0.0.x stands for another machine), and reading the service's
// log and simulator list.
#pragma once

#include "DavozHost.h"
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace davoz_system_rig {

using namespace std::chrono;

inline uint16_t freeUdpPort() {
    const int s = pellamartest::bindLoopback(SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// One test's own ports and groups: a free port base, a free discovery port, and the service's and
// the hosts' groups 239.<base>.<first> and .<first + 1>, so that tests side by side never meet.
struct DavozRig {
    int32_t base = 0;
    uint16_t discoveryPort = 0;
    std::string group;
    std::string davozGroup;
};

inline void makeRig(DavozRig* rig, int firstGroupByte) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    rig->base = pellamartest::freePortBase();
    ASSERT_NE(rig->base, 0);
    rig->discoveryPort = freeUdpPort();
    ASSERT_NE(rig->discoveryPort, 0);
    const std::string tail = std::to_string((rig->base >> 8) & 0xFF) + "." + std::to_string(rig->base & 0xFF);
    rig->group = "239." + tail + "." + std::to_string(firstGroupByte);
    rig->davozGroup = "239." + tail + "." + std::to_string(firstGroupByte + 1);
}

// Pellamar with the DAVOZ link on the rig's groups; hosts age by 3 s.
inline bool startWithDavoz(pellamartest::PellamarProcess& p, const DavozRig& rig) {
    const std::string port = std::to_string(rig.discoveryPort);
    return p.start({"-simtype", "wvn", "-portbase", std::to_string(rig.base), "-serip", "127.0.0.1", "-grpip", rig.group},
                   {{"PELLAMAR_DAVOZ_GROUP", rig.davozGroup.c_str()},
                    {"PELLAMAR_DAVOZ_PORT", port.c_str()},
                    {"PELLAMAR_DAVOZ_HOST_AGE_S", "3"}});
}

inline int count(pellamartest::PellamarProcess& p, const std::string& text) {
    int n = 0;
    for (const std::string& line : p.lines()) n += line.find(text) != std::string::npos;
    return n;
}

// The reference of the "[name][N] a.b.c.d: port" line that follows "Add DAVOZ Simulator (N)".
inline std::optional<int32_t> referenceOf(pellamartest::PellamarProcess& p, const std::string& name,
                                          seconds within = seconds(60)) {
    auto line = p.waitForLine("[" + name + "][", within);
    if (!line) return {};
    const std::string text = p.lines()[*line];
    const size_t open = text.find("[" + name + "][") + name.size() + 3;
    const size_t close = text.find(']', open);
    if (close == std::string::npos) return {};
    return std::stoi(text.substr(open, close - open));
}

inline std::string hexWord(int32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(word));
    return text;
}

// A refused attach is said in one WARNING, the requesting application's ("Refused request from
// application ..."), naming the simulator and the patient in hex and the reason: waits for it,
// then checks that no other line says the reason. The line, or empty.
inline std::string oneAttachRefusal(pellamartest::PellamarProcess& p, int32_t reference, int32_t patient,
                                    const std::string& reason, seconds within = seconds(30)) {
    const std::string said = "Attach of simulator " + hexWord(reference) + " to patient " + hexWord(patient) + " refused: ";
    auto at = p.waitForLine(said, within);
    if (!at) return {};
    const std::string line = p.lines()[*at];
    if (line.find("WARNING") == std::string::npos || line.find("Refused request from application ") == std::string::npos ||
        line.find(reason) == std::string::npos)
        return {};
    if (count(p, reason) != 1) return {};
    return line;
}

inline bool listed(const std::vector<instructor::SimulatorEntry>& list, const std::string& name,
                   int32_t* ref = nullptr, int32_t* status = nullptr) {
    for (const auto& e : list) {
        if (e.name != name) continue;
        if (ref != nullptr) *ref = e.ref;
        if (status != nullptr) *status = e.status;
        return true;
    }
    return false;
}

// A thread that announces `perAddress` hosts (registrar ports without a registrar) from each of
// the loopback addresses 127.0.0.<first>.., every host again every `pauseMs`, until stopped. A
// host is named "VALDO-FLOOD-<address byte>-<n>".
class Flood {
public:
    Flood(const std::string& group, uint16_t port, int first, int addresses, int perAddress, int pauseMs = 300)
        : thread_([=, this] {
              std::vector<std::unique_ptr<davozhost::Announcer>> announcers;
              for (int a = 0; a < addresses; ++a) {
                  announcers.push_back(std::make_unique<davozhost::Announcer>(group, port, "127.0.0.1"));
                  announcers.back()->setSource("127.0.0." + std::to_string(first + a));
              }
              while (running_.load()) {
                  for (int a = 0; a < addresses && running_.load(); ++a) {
                      const std::string host = "127.0.0." + std::to_string(first + a);
                      for (int i = 0; i < perAddress; ++i) {
                          announcers[a]->setAnnouncement(host + ":" + std::to_string(41000 + i),
                                                         "VALDO-FLOOD-" + std::to_string(first + a) + "-" + std::to_string(i), "");
                          announcers[a]->announceOnce();
                      }
                  }
                  std::this_thread::sleep_for(milliseconds(pauseMs));
              }
          }) {}
    ~Flood() {
        running_.store(false);
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// One address announcing 16 hosts as fast as `perSecond` datagrams a second (in bursts every
// 10 ms), until stopped; how many it sent.
class FastFlood {
public:
    FastFlood(const std::string& group, uint16_t port, const std::string& source, int perSecond)
        : thread_([=, this] {
              davozhost::Announcer announcer(group, port, "127.0.0.1");
              announcer.setSource(source);
              const int perBurst = perSecond / 100;
              auto next = steady_clock::now();
              int n = 0;
              while (running_.load()) {
                  for (int i = 0; i < perBurst; ++i, ++n) {
                      announcer.setAnnouncement(source + ":" + std::to_string(42000 + n % 16),
                                                "VALDO-FAST-" + std::to_string(n % 16), "");
                      if (announcer.announceOnce()) sent_.fetch_add(1);
                  }
                  next += milliseconds(10);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~FastFlood() {
        running_.store(false);
        thread_.join();
    }
    int sent() const { return sent_.load(); }

private:
    std::atomic<bool> running_{true};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// The kernel's count of datagrams dropped on the UDP sockets bound to `port` (the last column of
// /proc/net/udp); -1 when no such socket is found.
inline long udpDrops(uint16_t port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) return -1;
    char line[512];
    long drops = -1;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char local[64] = {};
        if (std::sscanf(line, " %*d: %63s", local) != 1) continue;
        const std::string l(local);
        if (l.size() < 5 || l.substr(l.size() - 5) != wanted) continue;
        const std::string text(line);
        const size_t last = text.find_last_not_of(" \n");
        const size_t space = text.find_last_of(' ', last);
        drops = std::max(drops, 0L) + std::atol(text.substr(space + 1, last - space).c_str());
    }
    std::fclose(f);
    return drops;
}

}  // namespace davoz_system_rig
