// Helpers of the RHM tests: an RHM agent without a connection (its frames are handed to
// handleRHMFrame and its sends captured), names of SE items by kind, and a free TCP port.
#pragma once

#include "EngineTestSupport.h"
#include "MannequinClient.h"
#include "ORVACommunicationPath.h"
#include "ORVASERHMService.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace rhmtest {

// The first SE item of a kind (2 patient-fed, 3 published to the patient, 48 engine-local)
// whose name is not in `skip`.
inline std::string itemOfKind(ORVASimulationEnginePatient* sep, int32_t kind, const std::vector<std::string>& skip = {}) {
    for (const auto& [name, sepId] : sep->infoByName) {
        const SEPatientDataInfo* info = findSEPatientItem(sep, name.c_str());
        if (info == nullptr || info->kind != kind) continue;
        bool skipped = false;
        for (const auto& s : skip) skipped = skipped || s == name;
        if (!skipped && name.size() < 31) return name;
    }
    return {};
}

// A port no one listens on right now (bound once by the kernel's choice, then let go).
inline uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Replies captured from a local agent: the frames its send operation was given, decoded as a
// peer reads them.
inline std::map<ORVASERHMAgent*, std::vector<std::vector<uint8_t>>>& captured() {
    static std::map<ORVASERHMAgent*, std::vector<std::vector<uint8_t>>> frames;
    return frames;
}

inline int captureSend(ORVASERHMAgent* agent, int32_t queue, int32_t elementCode, ORVADataXBarMessage* message) {
    if (queue != 1 || message == nullptr || message->length < 1) return -1;
    std::vector<uint8_t> frame(static_cast<size_t>(message->length) + 32);
    std::memcpy(frame.data(), message->data, static_cast<size_t>(message->length));
    const int n = addORVACommunicationPathHeader(frame.data(), static_cast<int32_t>(frame.size()), message->length,
                                                 elementCode);
    if (n < 0) return -1;
    captured()[agent].push_back(frame);
    return n;
}

// An RHM agent of the engine's general service that has no socket: frames go in through
// handleRHMFrame, replies and values come out through `sent`.
struct LocalAgent {
    ORVAService service{};
    ORVAPhyPath path{};
    ORVASERHMAgent agent;
    bool ready = false;

    explicit LocalAgent(ORVASimulationEngine* engine) {
        const ORVACommunicationPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
        if (initRHMService(&engine->generalService, &service) == nullptr) return;
        if (initORVACommunicationPath(&path, &settings) != 0) return;
        const RHMAgentSettings s{&service, &path, 0, 0, 0, 0};
        if (initRHMAgent(&agent, &s) != 0) return;
        agent.send = captureSend;
        agent.sdc.tickEvent = nullptr;  // the tests drive the passes; nothing to wait for
        captured().erase(&agent);
        ready = true;
    }
    ~LocalAgent() {
        agent.running.store(0);
        releaseRHMAgent(&agent);
        releaseORVACommunicationPath(&path);
        releaseRHMService(&service);
        captured().erase(&agent);
    }
    uint32_t controller() const { return static_cast<uint32_t>(agent.sdc.controllerId); }
    // Hands a frame built by the mannequin library to the agent: handleRHMFrame's result.
    int deliver(const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> buffer(RHM_FRAME_BUFFER_SIZE);
        std::memcpy(buffer.data(), frame.data(), std::min<size_t>(frame.size(), buffer.size()));
        return handleRHMFrame(&agent, buffer.data(), static_cast<int32_t>(std::min<size_t>(frame.size(), buffer.size())));
    }
    // The frames sent so far, decoded; clears them.
    std::vector<mannequin::Received> sent() {
        std::vector<mannequin::Received> out;
        for (const auto& f : captured()[&agent]) {
            mannequin::Received r;
            r.elementCode = setest::beWord(&f[12]);
            r.simClass = f[33];
            r.code = static_cast<uint16_t>(f[42] << 8 | f[43]);
            r.payload.assign(f.begin() + 44, f.end());
            out.push_back(r);
        }
        captured()[&agent].clear();
        return out;
    }
};

}  // namespace rhmtest
