// Fuzz harness: a TCP byte stream through the stream reader, frame after frame, until the
// stream ends or breaks. Input byte 0 sets how many bytes one receive returns, byte 1 the
// capacity of the reader's buffer; the rest is the stream.
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;
};

int feedReceive(ORVAPhyPath* path, void* argument) {
    auto* feed = static_cast<Feed*>(path->owner);
    auto* m = static_cast<ORVADataXBarMessage*>(argument);
    if (feed->pos == feed->size) return 0;
    const size_t n = std::min({static_cast<size_t>(m->length), feed->chunk, feed->size - feed->pos});
    std::memcpy(m->data, feed->data + feed->pos, n);
    feed->pos += n;
    return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Feed feed{data + 2, size - 2, 0, static_cast<size_t>(data[0]) * 41 + 1};
    const int32_t capacity = 16 + static_cast<int32_t>(data[1]) * 40;  // 16 .. 10216
    ORVAPhyPath path{};
    path.receive = feedReceive;
    path.owner = &feed;
    path.running.store(1);
    path.state.store(ORVA_PATH_ACTIVE);
    // The receive buffer is always 10240 bytes; the capacity given to the reader varies.
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    for (int frames = 0; frames < 1000; ++frames) {
        ORVADataXBarMessage m{nullptr, buffer.data(), capacity};
        const int r = readORVAPhyStreamFrame(&path, &m);
        if (r <= 0) break;
        decodeORVAPhyFrame(&m, 0);
    }
    return 0;
}
