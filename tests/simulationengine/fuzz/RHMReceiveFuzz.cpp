// Drives an RHM agent's receive path with arbitrary bytes, as its connection would deliver them:
// the input is split into frames by their leading total-length word (a length outside the
// frame limits, or past the input, makes the rest one last frame), each frame goes through
// handleRHMFrame (path header, simulation header, the tree's decoders and the RHM and data
// controller actions against a real engine's patient), and after each frame one tick of the
// data controller runs (publication pass, subscription pass, changes encoded and sent).
// Any read or write outside a buffer shows under the sanitizers.
#include "ORVACommunicationPath.h"
#include "ORVASERHMService.h"
#include "ORVASimulationEngine.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int discardSend(ORVASERHMAgent*, int32_t queue, int32_t elementCode, ORVADataXBarMessage* message) {
    if (queue != 1 || elementCode < 0 || message == nullptr || message->length < 1) return -1;
    return message->length;
}

// One engine for the whole run (its tables are built once); a fresh agent per input.
struct Engine {
    ORVASimulationEngine* engine = allocORVASimulationEngine();
    ORVAService service{};
    Engine() {
        ORVASimulationEngineInit init{5, 0, nullptr, {}};
        initORVASimulationEngine(engine, &init);
        initRHMService(&engine->generalService, &service);
    }
    ~Engine() {
        releaseRHMService(&service);
        releaseORVASimulationEngine(engine);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine e;
    ORVAPhyPath path{};
    const ORVACommunicationPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
    if (initORVACommunicationPath(&path, &settings) != 0) return 0;
    auto* agent = new ORVASERHMAgent{};
    const RHMAgentSettings s{&e.service, &path, 0, 0, 0, 0};
    if (initRHMAgent(agent, &s) == 0) {
        agent->send = discardSend;
        agent->sdc.tickEvent = nullptr;
        std::vector<uint8_t> buffer(RHM_FRAME_BUFFER_SIZE);
        size_t at = 0;
        uint32_t tick = 0;
        while (at < size) {
            size_t n = size - at;
            if (n >= 4) {
                const uint32_t total = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 |
                                       uint32_t(data[at + 2]) << 8 | uint32_t(data[at + 3]);
                if (total >= 16 && total <= static_cast<uint32_t>(RHM_FRAME_BUFFER_SIZE) && total <= n) n = total;
            }
            n = std::min<size_t>(n, RHM_FRAME_BUFFER_SIZE);
            // The frame in a buffer of exactly its size, as a decoder must not read past it.
            std::vector<uint8_t> frame(data + at, data + at + n);
            handleRHMFrame(agent, frame.data(), static_cast<int32_t>(frame.size()));
            runRHMAgentTick(agent, tick++);
            at += n;
        }
        agent->running.store(0);
    }
    releaseRHMAgent(agent);
    delete agent;
    releaseORVACommunicationPath(&path);
    return 0;
}
