// SocketPolicyServer [time-out seconds] [to-ports]: answers socket-policy requests on TCP 843.
#include "SocketPolicyServer.h"

#include <csignal>
#include <cstdio>

using namespace com_kelmo::policy;

int main(int argc, char** argv) {
    // One line per event, also when standard output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);

    const int timeout = parsePolicyTimeout(argc > 1 ? argv[1] : nullptr);
    char policy[kPolicyBufferSize];
    if (formatPolicyText(argc > 2 ? argv[2] : nullptr, policy, sizeof policy) != 0) {
        std::fprintf(stderr, "The policy text would be longer than %zu characters\n", sizeof policy - 1);
        return 1;
    }
    std::printf("Flash socket policy is [%s]\n", policy);

    const int port = policyPortFromEnvironment();
    if (port < 0) {
        std::fprintf(stderr, "%s must be a port number from 1 to 65535\n", kPortSetting);
        return 1;
    }
    const int perAddress = perAddressLimitFromEnvironment();
    if (perAddress < 0) {
        std::fprintf(stderr, "%s must be a number from 1 to %d\n", kPerAddressSetting, kMaxClients);
        return 1;
    }
    return runPolicyServer(static_cast<uint16_t>(port), policy, timeout, perAddress);
}
