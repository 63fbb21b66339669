#include "DAVOZRuntime.h"

#include "ORVATime.h"
#include "Platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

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

// Lines of one kind (one format) that go out per window; the rest are counted and said in one
// line when the next line of that kind comes after the window. Guarded by sinkMutex().
constexpr int kDiagnosticLinesPerWindow = 20;
constexpr int64_t kDiagnosticWindowMs = 10000;
struct DiagnosticWindow {
    int64_t startMs = 0;
    int lines = 0;
    int suppressed = 0;
};
std::unordered_map<const char*, DiagnosticWindow>& diagnosticWindows() {
    static auto* windows = new std::unordered_map<const char*, DiagnosticWindow>;
    return *windows;
}

void emitLocked(const char* text) {
    if (diagnosticSink != nullptr) {
        diagnosticSink(text, diagnosticContext);
    } else {
        std::fputs(text, stderr);
    }
}
}  // namespace

int64_t getDAVOZMonotonicMs() {
    DAVOZClockSource source = clockSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : getORVAMonotonicMs();
}

void setDAVOZClockSource(DAVOZClockSource source) { clockSource.store(source, std::memory_order_release); }

uint32_t getDAVOZThreadId() { return platform::currentThreadId(); }

std::string davozDiagnosticSummary(int suppressed, const char* format) {
    // The kind as a reader sees it: the format's text without its directives ("(%p)" and the
    // like go whole), its line break or other controls, at most 60 characters.
    std::string kind;
    for (const char* p = format != nullptr ? format : ""; *p != '\0' && kind.size() < 60; ++p) {
        if (*p == '%') {
            if (p[1] == '%') {
                kind += '%';
                ++p;
                continue;
            }
            while (p[1] != '\0' && std::strchr("-+ #0123456789.*hlLqjzt", p[1]) != nullptr) ++p;
            if (p[1] != '\0') ++p;  // the conversion
            if (kind.size() >= 1 && kind.back() == '(' && p[1] == ')') {  // "(%p)": the brackets go too
                kind.pop_back();
                ++p;
                while (!kind.empty() && kind.back() == ' ') kind.pop_back();
            }
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            if (!kind.empty() && kind.back() != ' ') kind += ' ';
            continue;
        }
        if (c == ' ' && !kind.empty() && kind.back() == ' ') continue;
        if (std::strchr(":,;.", *p) != nullptr && !kind.empty() && kind.back() == ' ') kind.pop_back();  // "%d: x"
        kind += *p;
    }
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    return "DAVOZ: " + std::to_string(suppressed) + " more diagnostic lines like \"" + kind + "\" were not shown.\n";
}

void davozDiagnostic(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const int64_t now = getORVAMonotonicMs();
    std::lock_guard<std::mutex> hold(sinkMutex());
    // Garbage from a peer can raise a line per frame: each kind is limited by its format, whose
    // text is a literal of this library (a bounded set of keys).
    DiagnosticWindow& window = diagnosticWindows()[format];
    if (window.lines == 0 || now - window.startMs >= kDiagnosticWindowMs || now < window.startMs) {
        if (window.suppressed > 0) {
            emitLocked(davozDiagnosticSummary(window.suppressed, format).c_str());
        }
        window = DiagnosticWindow{now, 0, 0};
    }
    if (window.lines >= kDiagnosticLinesPerWindow) {
        ++window.suppressed;
        return;
    }
    ++window.lines;
    emitLocked(text);
}

// A new sink starts with fresh limits (what the previous one was not shown is not carried over).
void setDAVOZDiagnosticSink(DAVOZDiagnosticSink sink, void* context) {
    std::lock_guard<std::mutex> hold(sinkMutex());
    diagnosticSink = sink;
    diagnosticContext = context;
    diagnosticWindows().clear();
}

}  // namespace davoz
