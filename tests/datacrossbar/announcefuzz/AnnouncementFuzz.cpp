// Outside bytes into the network level: the first byte picks the path id the payload arrived
// on (signalling path or a connection path of a known neighbour), the rest is an announcement
// payload (dispatched into a network) and, taken again, a handshake payload.
#include "ORVADataXBarAnnouncement.h"
#include "ORVADataXBarConnectionAgent.h"
#include "ORVADataXBarNetwork.h"
#include "ORVAPhy.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Fixture {
    ORVAPhy phy{};
    ORVADataXBarNetwork network{};
    int32_t path = -1;
    Fixture() {
        initORVAPhy(&phy);
        const ORVADataXBarNetworkSettings s{5 << 16, 4, &phy, 32, 64, 81920, 64};
        initORVADataXBarNetwork(&network, &s);
        path = allocateORVAPhyPath(&phy, -1, nullptr);
        addORVADataXBarNeighborLocked(&network, 7 << 16, 4, path);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture();  // lives for the whole run
    if (size == 0 || size > 20000) return 0;
    const int32_t pathId = (data[0] & 1) ? f->path : 2;
    // An exactly sized copy, so that a read past the end is seen by the sanitizers.
    std::vector<uint8_t> payload(data + 1, data + size);
    const auto length = static_cast<int32_t>(payload.size());
    ORVADataXBarAnnouncementView view{};
    decodeORVADataXBarAnnouncement(payload.data(), length, &view);
    dispatchORVADataXBarAnnouncement(&f->network, pathId, payload.data(), length);
    ORVADataXBarHandshake h{};
    decodeORVADataXBarHandshake(payload.data(), length, &h);
    // Keep the tables from growing without end over a long run.
    if (snapshotORVADataXBarRoutes(&f->network).size() > 256) {
        for (int i = 0; i < 8; ++i) ageORVADataXBarNetwork(&f->network);
        addORVADataXBarNeighborLocked(&f->network, 7 << 16, 4, f->path);
    }
    return 0;
}
