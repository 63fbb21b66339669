// Fuzz harness: a TCP byte stream through the stream reader, frame after frame, until the
// stream ends or breaks. Input byte 0 sets how many bytes one receive returns, byte 1 the
// capacity of the reader's buffer; the rest is the stream. The reader runs twice, without and
// with the path's read-ahead buffer, and both must give the same frames and the same end.
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"

#include <algorithm>
#include <cstdlib>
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

// Reads frames until the stream ends or breaks, with or without the path's read-ahead buffer:
// each frame's result and bytes, then the final result and the path's state.
std::vector<std::vector<uint8_t>> readAll(const uint8_t* data, size_t size, size_t chunk, int32_t capacity,
                                          uint8_t readAhead) {
    Feed feed{data, size, 0, chunk};
    ORVAPhyPath path{};
    path.receive = feedReceive;
    path.owner = &feed;
    path.readAhead = readAhead;
    path.running.store(1);
    path.state.store(ORVA_PATH_ACTIVE);
    // The receive buffer is always 10240 bytes; the capacity given to the reader varies.
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    std::vector<std::vector<uint8_t>> frames;
    int r = 0;
    for (int n = 0; n < 1000; ++n) {
        ORVADataXBarMessage m{nullptr, buffer.data(), capacity};
        r = readORVAPhyStreamFrame(&path, &m);
        if (r <= 0) break;
        if (r != m.length || r > capacity) std::abort();
        frames.emplace_back(buffer.begin(), buffer.begin() + r);
        decodeORVAPhyFrame(&m, 0);
    }
    frames.push_back({static_cast<uint8_t>(r + 1), static_cast<uint8_t>(path.state.load())});
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = static_cast<size_t>(data[0]) * 41 + 1;
    const int32_t capacity = 16 + static_cast<int32_t>(data[1]) * 40;  // 16 .. 10216
    // The buffered reader must give exactly what the plain one gives.
    if (readAll(data + 2, size - 2, chunk, capacity, 0) != readAll(data + 2, size - 2, chunk, capacity, 1)) std::abort();
    return 0;
}
