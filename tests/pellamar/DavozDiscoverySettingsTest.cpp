// The DAVOZ adaptor's discovery group and port from PELLAMAR_DAVOZ_GROUP / PELLAMAR_DAVOZ_PORT:
// accepted values move them, anything else keeps that half's default with a WARNING.
#include "PellamarStartup.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct DiscoveryCase {
    const char* group;  // null: unset
    const char* port;   // null: unset
    uint32_t expectedGroup;
    uint16_t expectedPort;
    int warnings;
};

class DavozDiscoverySettings : public ::testing::TestWithParam<DiscoveryCase> {
protected:
    void TearDown() override {
        ::unsetenv("PELLAMAR_DAVOZ_GROUP");
        ::unsetenv("PELLAMAR_DAVOZ_PORT");
    }
};

TEST_P(DavozDiscoverySettings, GroupAndPort) {
    const DiscoveryCase& c = GetParam();
    if (c.group != nullptr) ::setenv("PELLAMAR_DAVOZ_GROUP", c.group, 1);
    if (c.port != nullptr) ::setenv("PELLAMAR_DAVOZ_PORT", c.port, 1);
    LogCapture capture;
    uint32_t group = 0;
    uint16_t port = 0;
    davozDiscoverySettings(&group, &port);
    EXPECT_EQ(group, c.expectedGroup);
    EXPECT_EQ(port, c.expectedPort);
    EXPECT_EQ(capture.count("PELLAMAR_DAVOZ_"), c.warnings);
}

constexpr uint32_t kDefaultGroup = 0xE0070707u;  // 224.7.7.7
constexpr uint16_t kDefaultPort = 28995;

INSTANTIATE_TEST_SUITE_P(
    Table, DavozDiscoverySettings,
    ::testing::Values(DiscoveryCase{nullptr, nullptr, kDefaultGroup, kDefaultPort, 0},
                      DiscoveryCase{"239.1.2.78", "40000", 0xEF01024Eu, 40000, 0},
                      DiscoveryCase{"224.0.0.0", "1", 0xE0000000u, 1, 0},
                      DiscoveryCase{"239.255.255.255", "65535", 0xEFFFFFFFu, 65535, 0},
                      // Not multicast, not an address, trailing text: the default group.
                      DiscoveryCase{"127.0.0.1", nullptr, kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{"240.0.0.1", nullptr, kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{"223.255.255.255", nullptr, kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{"239.1.2", nullptr, kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{"239.1.2.3 ", nullptr, kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{"", nullptr, kDefaultGroup, kDefaultPort, 1},
                      // Out of range, signs, not digits, a number far beyond 32 bits: the default port.
                      DiscoveryCase{nullptr, "0", kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{nullptr, "65536", kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{nullptr, "-1", kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{nullptr, "+80", kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{nullptr, "80x", kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{nullptr, "", kDefaultGroup, kDefaultPort, 1},
                      DiscoveryCase{nullptr, "99999999999999999999999", kDefaultGroup, kDefaultPort, 1},
                      // One half refused, the other taken.
                      DiscoveryCase{"10.0.0.1", "41000", kDefaultGroup, 41000, 1},
                      DiscoveryCase{"239.9.9.9", "port", 0xEF090909u, kDefaultPort, 1}));

}  // namespace
