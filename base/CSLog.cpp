/*
 * Builds each log line in a stream of its own and writes it out in one piece. The constructor puts
 * the header fields, parted by "|", into that stream, the caller appends the message, and the
 * destructor chooses the outputs by level. A line therefore appears when its CSLog object dies,
 * for the macros at the end of the statement, and only that last step needs the shared lock.
 */
#include "CSLog.h"

#include "CSMutex.h"
#include "ORVATime.h"
#include "Platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <string>

namespace com_kelmo {

namespace {

std::atomic<uint64_t> g_traceFilter{0};

// Created on first use (during static initialisation at the latest, see below) and never
// destroyed, so lines written from static destructors still find it.
utils::Mutex& logLock() {
    static utils::Mutex* lock = new utils::Mutex(/*quiet=*/true);
    return *lock;
}
struct LogLockStarter {
    LogLockStarter() { logLock(); }
} g_logLockStarter;

const char* levelName(int level) {
    switch (level) {
        case CSLOG_ERROR: return "ERROR";
        case CSLOG_WARNING: return "WARNING";
        case CSLOG_INFO: return "INFO";
        case CSLOG_TRACE: return "TRACE";
        default: return "UNKNOWN";
    }
}

}  // namespace

uint64_t getTraceFilter() { return g_traceFilter.load(std::memory_order_relaxed); }

void setTraceFilter(uint32_t low, uint32_t high) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Low 0x10 and
    // high 1 give 0x100000010.
    g_traceFilter.store((static_cast<uint64_t>(high) << 32) | low, std::memory_order_relaxed);
}

CSLog::CSLog(int level_, const char* sourcePath_, int line_, uint64_t mask_)
    : level(level_), sourcePath(sourcePath_), line(line_), mask(mask_) {
    ORVATimeValue now{};
    getORVATime(&now);
    std::ostream& s = stream_;
    s << std::setw(12) << now.seconds << "." << std::left << std::setw(8) << now.microseconds << "|";
    s << std::setw(7) << levelName(level) << "|";
    if (sourcePath == nullptr) {
        s << "UNKNOWN";
    } else {
        const char* name = std::strrchr(sourcePath, '\\');
        s << std::setw(35) << (name != nullptr ? name + 1 : sourcePath);
    }
    s << "|" << std::setw(5) << line << "|" << platform::currentThreadId() << "|";
    if (mask != 0) {
        s << "TRACE:0x" << std::right << std::hex << std::setfill('0') << std::setw(16) << mask << "|";
        // Fill, alignment and base stay set on a stream, so they are put back; otherwise the
        // caller's numbers would print in hex.
        s << std::setfill(' ') << std::left << std::dec;
    }
}

CSLog::~CSLog() {
    std::string text = stream_.str();
    utils::Mutex& lock = logLock();
    // The line is written even when the lock could not be taken; the flag only keeps unlock from
    // running then.
    bool locked = lock.lock() != 2;
    FILE* out = stdout;
    switch (level) {
        case CSLOG_ERROR:
            platform::reportEventLog("CoreService", platform::EVENTLOG_ERROR, text.c_str());
            out = stderr;
            break;
        case CSLOG_WARNING:
            platform::reportEventLog("CoreService", platform::EVENTLOG_WARNING, text.c_str());
            out = stderr;
            break;
        case CSLOG_INFO:
            platform::reportEventLog("CoreService", platform::EVENTLOG_INFORMATION, text.c_str());
            break;
        default: break;
    }
    // Added after the event log has had the text, so only the stream and debugger output get the
    // line break.
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    platform::outputDebugString(text.c_str());
    if (locked) lock.unlock();
}

}  // namespace com_kelmo
