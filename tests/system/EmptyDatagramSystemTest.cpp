// Empty datagrams sent to the running service's multicast signalling port: anyone on the group
// may send one. The service drops them and goes on hearing the group, so a second core service
// with its id that starts afterwards is still heard and reported.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "PellamarProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kSignallingPort = 55558;  // fixed, on the service's multicast group

// Sends `count` empty datagrams to group:port out of the loopback interface; false when the
// socket could not be set up or a send failed.
bool sendEmptyDatagrams(const std::string& group, uint16_t port, int count) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char loop = 1;
    bool ok = ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0 &&
              ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ok = ok && ::inet_pton(AF_INET, group.c_str(), &to.sin_addr) == 1;
    for (int i = 0; ok && i < count; ++i) {
        ok = ::sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ::close(s);
    return ok;
}

TEST(EmptyDatagramSystem, TheServiceStillHearsItsGroupAfterEmptyDatagrams) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".72";
    auto start = [&](pellamartest::PellamarProcess& p, const char* address) -> ::testing::AssertionResult {
        if (!p.start({"-simtype", "valdo", "-csid", "72", "-portbase", std::to_string(base), "-serip", address,
                      "-grpip", group}))
            return ::testing::AssertionFailure() << "Pellamar could not be started";
        return pellamartest::isReady(p, 180s);
    };
    pellamartest::PellamarProcess first, second;
    ASSERT_TRUE(start(first, "127.0.0.1"));
    // The first service hears its own announcements (every 2 s) around these: its path is in
    // use when they come.
    ASSERT_TRUE(sendEmptyDatagrams(group, kSignallingPort, 3));
    ASSERT_TRUE(start(second, "127.0.0.3"));
    // Only a first service that still reads the group hears the second's announcements.
    const std::string error = "Another core service with our id 72 (0x48) is on the group, at 127.0.0.3:" +
                              std::to_string(base + 60);
    EXPECT_TRUE(first.waitForLine(error, 30s)) << first.output();
}

}  // namespace
