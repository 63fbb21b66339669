// An in-memory conduit pair: what one end writes, the other end reads, in order. For tests and
// for tools that run both sides of a DAVOZ link in one process. Each direction holds at most its
// capacity; a full direction makes Write accept less. Reads and writes can be limited to a few
// bytes per call to stand in for a slow link, and bytes can be injected into a direction as if
// the writer had sent them.
#pragma once

#include "DataConduit.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace davoz {

class PipeConduit : public DataConduit {
public:
    struct Direction {
        std::mutex mutex;
        std::deque<uint8_t> bytes;
        size_t capacity;
        explicit Direction(size_t cap) : capacity(cap) {}
    };

    // Two connected ends, open from the start.
    static std::pair<std::unique_ptr<PipeConduit>, std::unique_ptr<PipeConduit>> CreatePair(size_t capacity = 4096);

    PipeConduit(std::shared_ptr<Direction> incoming, std::shared_ptr<Direction> outgoing);

    bool Open(const char* address) override;  // stores the address; the pipe is always there
    bool Close() override;                    // reads and writes give 0 until the next Open
    int Read(void* buffer, int length) override;
    int Write(const void* bytes, int length) override;

    // At most this many bytes per Read / Write call; 0 means no limit.
    void SetReadChunk(int bytes);
    void SetWriteChunk(int bytes);
    // Appends bytes to this end's outgoing direction regardless of capacity and limits.
    void Inject(const void* bytes, size_t length);
    // Every byte accepted by Write (or injected) since the pipe was made, for inspection.
    std::vector<uint8_t> Written();
    // Bytes waiting to be read at this end.
    size_t Pending();

private:
    std::shared_ptr<Direction> incoming_;
    std::shared_ptr<Direction> outgoing_;
    bool open_ = true;
    int readChunk_ = 0;
    int writeChunk_ = 0;
    std::vector<uint8_t> written_;
};

}  // namespace davoz
