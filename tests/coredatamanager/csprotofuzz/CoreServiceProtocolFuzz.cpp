// Feeds arbitrary bytes to a general service as if they arrived on its multicast group: the
// first byte is the element code (0..4), the rest the message, copied into an exactly sized
// block so that any read past what arrived shows under the sanitizers. Everything the tree
// reaches runs: the core-service protocol's decoders and handlers (peer table, remote lists),
// the scenario and simulation rows, and the info desk's rule for application commands.
// Every 16th input also runs a housekeeping pass, so ageing and announcing meet fuzzed state.
#include "ORVACoreDataGeneralService.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

ORVACoreDataGeneralService* service() {
    static ORVACoreDataGeneralService* gs = [] {
        auto* s = new ORVACoreDataGeneralService();
        static const ORVACoreDataGeneralServiceHooks hooks{};
        GeneralServiceCreateRecord r{};
        r.nodeId = 2 << 16;
        r.groupIpv4 = CDGS_GROUP_IPV4;
        r.groupPort = CDGS_GROUP_PORT;
        r.infoDeskIpv4 = 0x7F000001;
        r.infoDeskPort = 55570;
        r.hooks = &hooks;
        if (cdgsCreate(s, &r) != 0) return static_cast<ORVACoreDataGeneralService*>(nullptr);
        cdgsSetXBarAddress(s, 2 << 16);
        return s;
    }();
    return gs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int runs = 0;
    ORVACoreDataGeneralService* gs = service();
    if (gs == nullptr || size < 2 || size > PROTOCOL_MESSAGE_BUFFER_SIZE + 1) return 0;
    const int mode = data[0] % 5;
    std::vector<uint8_t> message(data + 1, data + size);
    ORVASocketAddress from{};
    from.sin_family = AF_INET;
    cdgsReceiveGroupMessage(gs, mode, message.data(), static_cast<int32_t>(message.size()), &from);
    if (++runs % 16 == 0) cdgsHousekeeping(gs);
    return 0;
}
