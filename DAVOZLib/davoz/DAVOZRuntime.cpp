#include "DAVOZRuntime.h"

#include "ORVATime.h"
#include "Platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace davoz {

namespace {
std::atomic<DAVOZClockSource> clockSource{nullptr};

// Guards the sink and its context together. Never destroyed: objects with static storage may
// still write a line while the process exits.
std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
DAVOZDiagnosticSink diagnosticSink = nullptr;
void* diagnosticContext = nullptr;
}  // namespace

int64_t getDAVOZMonotonicMs() {
    DAVOZClockSource source = clockSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : getORVAMonotonicMs();
}

void setDAVOZClockSource(DAVOZClockSource source) { clockSource.store(source, std::memory_order_release); }

uint32_t getDAVOZThreadId() { return platform::currentThreadId(); }

void davozDiagnostic(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(sinkMutex());
    if (diagnosticSink != nullptr) {
        diagnosticSink(text, diagnosticContext);
    } else {
        std::fputs(text, stderr);
    }
}

void setDAVOZDiagnosticSink(DAVOZDiagnosticSink sink, void* context) {
    std::lock_guard<std::mutex> hold(sinkMutex());
    diagnosticSink = sink;
    diagnosticContext = context;
}

}  // namespace davoz
