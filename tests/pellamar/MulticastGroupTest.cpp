// The core services' multicast group: Pellamar takes a group exactly when the crossbar runs
// multicast on it, and every group scripts/run gives a port base (its shared rule in
// scripts/common.sh) is one Pellamar reads and takes, of that base alone.
#include "ORVADataXBar.h"
#include "PellamarStartup.h"
#include "StartupSettings.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dotted(uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Whether the crossbar of a node given `group` runs multicast (the general service's group opens
// only then).
bool crossbarRunsMulticast(uint32_t group) {
    ORVADataXBarContext* x = newORVADataXBar();
    if (x == nullptr) return false;
    ORVADataXBarInitArgs args{};
    args.nodeAddress = 7 << 16;
    args.nodeType = 4;
    std::snprintf(args.nodeName, sizeof args.nodeName, "group-test");
    args.groupBaseIPv4 = group;
    args.groupBasePort = 55549;
    args.interfaceIPv4 = 0x7F000001u;
    const bool made = initORVADataXBar(x, &args) == 0;
    const bool runs = made && x->multicastEnabled != 0;
    if (made) releaseORVADataXBar(x);
    deleteORVADataXBar(x);
    return runs;
}

TEST(MulticastGroup, PellamarTakesAGroupExactlyWhenTheCrossbarRunsMulticastOnIt) {
    // Every last part of a group at both ends of the multicast range.
    for (const uint32_t first : {224u, 239u}) {
        for (uint32_t last = 0; last < 255; ++last) {
            const uint32_t group = (first << 24) | (1u << 16) | (2u << 8) | last;
            SCOPED_TRACE(dotted(group));
            const std::string fault = multicastGroupFault(group);
            EXPECT_EQ(fault.empty(), crossbarRunsMulticast(group)) << fault;
            if (last == 0) {
                EXPECT_EQ(fault, "-grpip " + dotted(group) +
                                     " ends in 0, which the crossbar takes for no multicast group at all; give a "
                                     "group whose last part is 1 to 254");
            }
        }
    }
    // No multicast address, whatever its last part.
    for (const uint32_t first : {0u, 10u, 127u, 223u, 240u, 254u}) {
        for (const uint32_t last : {0u, 1u, 128u}) {
            const uint32_t group = (first << 24) | (1u << 16) | (2u << 8) | last;
            SCOPED_TRACE(dotted(group));
            EXPECT_EQ(multicastGroupFault(group),
                      "-grpip " + dotted(group) + " is not a multicast address (224.0.0.0 to 239.255.255.255)");
        }
    }
}

// The group scripts/run gives each of `bases`, one line each, by the rule of scripts/common.sh.
std::vector<std::string> scriptGroups(const std::vector<int32_t>& bases, int* status) {
    std::string list;
    for (int32_t b : bases) list += " " + std::to_string(b);
    const std::string command = "bash -c 'source \"" PELLAMAR_SOURCE_DIR
                                "/scripts/common.sh\" && for b in" +
                                list + "; do pellamar_port_base_group \"$b\"; done' </dev/null";
    std::vector<std::string> groups;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return groups;
    }
    std::string out;
    std::array<char, 4096> chunk{};
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) groups.push_back(line);
    return groups;
}

// The bases on both sides of every multiple of 128 that scripts/run takes (1 to 65455), and the
// ends of that range: each gets a group Pellamar's parser reads, that Pellamar takes and on which
// the crossbar runs multicast, and no two of them share a group.
TEST(MulticastGroup, EveryPortBaseAroundAMultipleOf128GetsAGroupOfItsOwnThatPellamarTakes) {
    constexpr int32_t kLowest = 1, kHighest = 65455;
    std::vector<int32_t> bases{kLowest, kHighest};
    for (int32_t m = 128; m <= kHighest; m += 128) {
        for (int32_t b : {m - 1, m, m + 1})
            if (b <= kHighest) bases.push_back(b);
    }
    ASSERT_GT(bases.size(), 1500u);
    int status = 0;
    const std::vector<std::string> groups = scriptGroups(bases, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(groups.size(), bases.size());
    std::map<std::string, int32_t> owner;
    int failures = 0;
    for (size_t i = 0; i < bases.size() && failures < 10; ++i) {
        SCOPED_TRACE("port base " + std::to_string(bases[i]) + ": group " + groups[i]);
        uint32_t parts[4] = {};
        uint32_t group = 0;
        const bool read = parse_ipv4_address(groups[i].c_str(), parts, &group) == 0;
        EXPECT_TRUE(read) << "Pellamar's parser does not read it";
        const std::string fault = read ? multicastGroupFault(group) : "unread";
        EXPECT_EQ(fault, "");
        EXPECT_TRUE(read && crossbarRunsMulticast(group));
        // Of the organisation-local range 239.192.0.0/14.
        EXPECT_EQ(group >> 18, 0xEFC0u >> 2);
        const auto [at, fresh] = owner.emplace(groups[i], bases[i]);
        EXPECT_TRUE(fresh) << "also the group of port base " << at->second;
        if (!read || !fault.empty() || !fresh) ++failures;
    }
    EXPECT_LT(failures, 10) << "stopped at the tenth base whose group is wrong";
}

}  // namespace
