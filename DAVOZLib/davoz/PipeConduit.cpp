/*
 * Joins two conduits through a pair of shared byte queues, crossed so that one end's outgoing
 * queue is the other's incoming one. Reads and writes take the conduit's lock first and then the
 * queue's mutex, which is what protects the bytes when the two ends run on different threads.
 * Calls never wait: they move what they can and return the count.
 */
#include "PipeConduit.h"

#include <algorithm>

namespace davoz {

std::pair<std::unique_ptr<PipeConduit>, std::unique_ptr<PipeConduit>> PipeConduit::CreatePair(size_t capacity) {
    auto ab = std::make_shared<Direction>(capacity);
    auto ba = std::make_shared<Direction>(capacity);
    // Both ends share ownership of each queue, so one end can be destroyed while the other still
    // reads what was sent.
    return {std::make_unique<PipeConduit>(ba, ab), std::make_unique<PipeConduit>(ab, ba)};
}

PipeConduit::PipeConduit(std::shared_ptr<Direction> incoming, std::shared_ptr<Direction> outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

bool PipeConduit::Open(const char* address) {
    LinkableLock hold(this);
    StoreAddress(address);
    open_ = true;
    return true;
}

bool PipeConduit::Close() {
    LinkableLock hold(this);
    const bool was = open_;
    // Only this end's flag changes. Queued bytes stay and can be read after the next Open, and the
    // other end can go on writing.
    open_ = false;
    return was;
}

int PipeConduit::Read(void* buffer, int length) {
    LinkableLock hold(this);
    if (!open_ || buffer == nullptr || length <= 0) return 0;
    size_t n = static_cast<size_t>(length);
    if (readChunk_ > 0) n = std::min(n, static_cast<size_t>(readChunk_));
    std::lock_guard<std::mutex> held(incoming_->mutex);
    // The smallest limit wins: length 100, chunk 8 and 5 queued bytes give 5.
    n = std::min(n, incoming_->bytes.size());
    std::copy_n(incoming_->bytes.begin(), n, static_cast<uint8_t*>(buffer));
    incoming_->bytes.erase(incoming_->bytes.begin(), incoming_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

int PipeConduit::Write(const void* bytes, int length) {
    LinkableLock hold(this);
    if (!open_ || bytes == nullptr || length <= 0) return 0;
    size_t n = static_cast<size_t>(length);
    if (writeChunk_ > 0) n = std::min(n, static_cast<size_t>(writeChunk_));
    std::lock_guard<std::mutex> held(outgoing_->mutex);
    // Inject can push the queue past its capacity, and the unsigned subtraction would then wrap to
    // a huge room. With capacity 4096 and 4090 queued, room is 6.
    const size_t room = outgoing_->capacity > outgoing_->bytes.size() ? outgoing_->capacity - outgoing_->bytes.size() : 0;
    n = std::min(n, room);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    outgoing_->bytes.insert(outgoing_->bytes.end(), p, p + n);
    // Records just the accepted part, so a short write does not log the bytes the caller must
    // offer again.
    written_.insert(written_.end(), p, p + n);
    return static_cast<int>(n);
}

void PipeConduit::SetReadChunk(int bytes) {
    LinkableLock hold(this);
    readChunk_ = std::max(bytes, 0);
}

void PipeConduit::SetWriteChunk(int bytes) {
    LinkableLock hold(this);
    writeChunk_ = std::max(bytes, 0);
}

void PipeConduit::Inject(const void* bytes, size_t length) {
    LinkableLock hold(this);
    if (bytes == nullptr) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    std::lock_guard<std::mutex> held(outgoing_->mutex);
    outgoing_->bytes.insert(outgoing_->bytes.end(), p, p + length);
    written_.insert(written_.end(), p, p + length);
}

std::vector<uint8_t> PipeConduit::Written() {
    LinkableLock hold(this);
    return written_;
}

size_t PipeConduit::Pending() {
    std::lock_guard<std::mutex> held(incoming_->mutex);
    return incoming_->bytes.size();
}

}  // namespace davoz
