// Test helper: a path whose raw receive reads from an in-memory byte stream, so the stream
// reader and the path state machine can be driven without sockets.
#pragma once

#include "ORVAByteOrder.h"
#include "ORVAPhy.h"

#include <algorithm>
#include <cstring>
#include <vector>

struct FakeStream {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t chunk = 1 << 20;  // most bytes one receive returns
    int timeoutsBeforeEachRead = 0;
    int pendingTimeouts = 0;
    int closeCalls = 0;
    int failWithReset = 0;  // receives that fail with a reset once the bytes are used up
    bool idleTimesOut = false;  // once the bytes are used up, time out (1 ms) like an idle socket
    int receives = 0;  // receive calls made

    void appendFrame(uint32_t total, uint32_t headerLength, uint32_t kind, uint32_t code, uint8_t fill) {
        const size_t at = bytes.size();
        // Out-of-range lengths get their header only.
        bytes.resize(at + (total < 16 || total > 20000 ? 16 : total), fill);
        orva_bytes::storeBE32(bytes.data() + at, total);
        orva_bytes::storeBE32(bytes.data() + at + 4, headerLength);
        orva_bytes::storeBE32(bytes.data() + at + 8, kind);
        orva_bytes::storeBE32(bytes.data() + at + 12, code);
    }

    static int receive(ORVAPhyPath* path, void* argument) {
        auto* self = static_cast<FakeStream*>(path->owner);
        auto* m = static_cast<ORVADataXBarMessage*>(argument);
        ++self->receives;
        if (self->pendingTimeouts > 0) {
            --self->pendingTimeouts;
            orvaSetSocketError(ORVA_SOCKET_ERROR_TIMEOUT);
            return -1;
        }
        self->pendingTimeouts = self->timeoutsBeforeEachRead;
        if (self->pos == self->bytes.size()) {
            if (self->failWithReset > 0) {
                --self->failWithReset;
                orvaSetSocketError(ORVA_SOCKET_ERROR_RESET);
                return -1;
            }
            if (self->idleTimesOut) {
                sleepORVAUs(1000);
                orvaSetSocketError(ORVA_SOCKET_ERROR_TIMEOUT);
                return -1;
            }
            return 0;
        }
        const size_t n = std::min({static_cast<size_t>(m->length), self->chunk, self->bytes.size() - self->pos});
        std::memcpy(m->data, self->bytes.data() + self->pos, n);
        self->pos += n;
        return static_cast<int>(n);
    }

    static int close(ORVAPhyPath* path, void*) {
        ++static_cast<FakeStream*>(path->owner)->closeCalls;
        return 0;
    }

    // A path in state `state` that reads from this stream.
    void attach(ORVAPhyPath* path, int32_t state) {
        path->receive = receive;
        path->close = close;
        path->owner = this;
        path->state.store(state);
        path->running.store(1);
    }
};
