// Test helpers for DAVOZLib: a clock that moves only when the test says so, and a capture of the
// library's diagnostic lines. Both install themselves for their lifetime.
#pragma once

#include "DAVOZRuntime.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The time is one static value because the library calls a plain function without a context. Two
// clocks alive together would share it, and the end of either would remove the source for both.
class StepClock {
public:
    explicit StepClock(int64_t startMs = 1000000) {
        // The time is set before the source is installed, so the library cannot read a value left
        // over from an earlier clock.
        now().store(startMs);
        davoz::setDAVOZClockSource(&read);
    }
    ~StepClock() { davoz::setDAVOZClockSource(nullptr); }
    void advance(int64_t ms) { now().fetch_add(ms); }
    void set(int64_t ms) { now().store(ms); }
    int64_t get() const { return now().load(); }

private:
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static int64_t read() { return now().load(); }
};

class DiagnosticCapture {
public:
    DiagnosticCapture() { davoz::setDAVOZDiagnosticSink(&sink, this); }
    // The sink is removed before the members are destroyed, since it writes to this object through
    // the context pointer.
    ~DiagnosticCapture() { davoz::setDAVOZDiagnosticSink(nullptr, nullptr); }

    // Returns a copy, so the caller can read it without the lock while more lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    // Counts lines, not hits: a line that contains the text twice adds 1.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.clear();
    }

private:
    static void sink(const char* text, void* context) {
        auto* self = static_cast<DiagnosticCapture*>(context);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.emplace_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every frame in a byte stream of well-formed stuffed frames: (sequence, name).
#include "DAVOZFrame.h"
#include <utility>
inline std::vector<std::pair<uint16_t, std::string>> framesIn(std::vector<uint8_t> bytes) {
    std::vector<std::pair<uint16_t, std::string>> out;
    size_t at = 0;
    while (at < bytes.size()) {
        // Passing true treats the stream as complete. The first frame that fails ends the walk,
        // and the frames before it are still returned.
        const davoz::DAVOZFrameScan scan = davoz::scanDAVOZFrame(bytes.data() + at, bytes.size() - at, true);
        if (scan.status != davoz::DAVOZ_FRAME_OK) break;
        davoz::DAVOZFrameFields f{};
        // Unstuffing gets a copy of this one frame, so the stream keeps its stuffed bytes for the
        // scans that follow.
        std::vector<uint8_t> copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + scan.stuffedLength);
        if (!davoz::unstuffDAVOZFrame(copy.data(), scan, &f)) break;
        out.emplace_back(f.sequence, f.name);
        at += static_cast<size_t>(scan.stuffedLength);
    }
    return out;
}
