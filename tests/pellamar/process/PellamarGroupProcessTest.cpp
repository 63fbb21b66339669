// The core services' multicast group as Pellamar starts on it: a group whose last part is 0 is
// refused before anything binds, and on a port base that is a multiple of 128 the group
// scripts/run gives that base (its rule in scripts/common.sh) is one Pellamar starts on and
// announces itself on, heard by another member of the group.
#include "PellamarProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kGroupStartup = seconds(180);
constexpr auto kGroupEnd = seconds(90);
constexpr uint16_t kGeneralServicePort = 55590;  // the general service's port on the group

// The group scripts/run gives `base`; "" when the rule could not be run.
std::string scriptGroupOfBase(int32_t base) {
    const std::string command = "bash -c 'source \"" PELLAMAR_SOURCE_DIR
                                "/scripts/common.sh\" && pellamar_port_base_group " +
                                std::to_string(base) + "' </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::array<char, 64> line{};
    std::string group = fgets(line.data(), line.size(), pipe) != nullptr ? line.data() : "";
    if (pclose(pipe) != 0) return "";
    while (!group.empty() && group.back() == '\n') group.pop_back();
    return group;
}

// A free port base that is a multiple of 128 (its four ports free right now); 0 when none was found.
int32_t freeBaseOnAMultipleOf128() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // A span of 128 + 80 drawn free holds a multiple of 128 with its ports.
        const int32_t drawn =
            drawPortBase({{SOCK_STREAM, 57}, {SOCK_STREAM, 60}, {SOCK_STREAM, 80}, {SOCK_DGRAM, 70}}, 128 + 80);
        if (drawn == 0) return 0;
        const int32_t base = (drawn + 127) / 128 * 128;
        bool free = true;
        for (const auto& [type, offset] : {std::pair{SOCK_STREAM, 57}, std::pair{SOCK_STREAM, 60},
                                           std::pair{SOCK_STREAM, 80}, std::pair{SOCK_DGRAM, 70}}) {
            const int s = bindLoopback(type, static_cast<uint16_t>(base + offset));
            free = free && s >= 0;
            if (s >= 0) ::close(s);
        }
        if (free) return base;
    }
    return 0;
}

// A member of `group` on the loopback interface at the general service's port, hearing only
// what is sent to that group; -1 when it could not join.
int joinGroupOnLoopback(const std::string& group) {
    in_addr groupAddress{};
    if (::inet_pton(AF_INET, group.c_str(), &groupAddress) != 1) return -1;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1, zero = 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGeneralServicePort);
    a.sin_addr = groupAddress;
    ip_mreq m{};
    m.imr_multiaddr = groupAddress;
    m.imr_interface.s_addr = htonl(kLoopback);
    timeval tv{1, 0};
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A group whose last part is 0 ends the start-up at its first step, before any line of a
// listener, with exit 1 as every refused setting does; leading zeros are read as Pellamar reads
// them.
TEST(PellamarGroup, AGroupWhoseLastPartIsZeroIsRefusedBeforeAnythingBinds) {
    for (const char* given : {"239.195.71.0", "224.0.0.0", "239.1.2.000"}) {
        SCOPED_TRACE(given);
        const int32_t base = freePortBase();
        ASSERT_NE(base, 0);
        PellamarProcess p;
        ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                             given}));
        EXPECT_EQ(p.waitExit(kGroupStartup), 1) << p.output();
        const std::string group = std::string(given) == "239.1.2.000" ? "239.1.2.0" : given;
        const auto refused = p.waitForLine("Start-up step 'multicast group' failed: -grpip " + group +
                                               " ends in 0, which the crossbar takes for no multicast group at all; "
                                               "give a group whose last part is 1 to 254",
                                           seconds(1));
        ASSERT_TRUE(refused) << p.output();
        EXPECT_NE(p.lines()[*refused].find("|ERROR"), std::string::npos) << p.lines()[*refused];
        EXPECT_FALSE(p.waitForLine("Multicast group IP address", seconds(0))) << p.output();
        EXPECT_FALSE(p.waitForLine("Core Service started and running...", seconds(0))) << p.output();
    }
}

TEST(PellamarGroup, OnABaseThatIsAMultipleOf128TheScriptsGroupServesAndIsHeardByAnotherMember) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0') << "No database server: run this test through scripts/test.";
    const int32_t base = freeBaseOnAMultipleOf128();
    ASSERT_NE(base, 0);
    const std::string group = scriptGroupOfBase(base);
    ASSERT_FALSE(group.empty());
    SCOPED_TRACE("port base " + std::to_string(base) + ", group " + group);
    // The other member joins first: the first announcement is not missed.
    const int member = joinGroupOnLoopback(group);
    ASSERT_GE(member, 0) << "could not join " << group << " on the loopback interface";
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                         group}));
    ASSERT_TRUE(isReady(p, kGroupStartup));
    // The service announces itself on the group every 2 s: one datagram from it is heard.
    bool heard = false;
    const auto deadline = steady_clock::now() + seconds(60);
    while (!heard && steady_clock::now() < deadline) {
        std::array<char, 2048> datagram{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(member, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &length);
        heard = n > 0 && ntohl(from.sin_addr.s_addr) == kLoopback;
    }
    ::close(member);
    EXPECT_TRUE(heard) << "nothing was heard on " << group << ":" << kGeneralServicePort << "\n" << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(kGroupEnd), 0) << p.output();
}

}  // namespace
