/*
 * Wraps the platform's recursive mutex, turning its lock and unlock results into small return
 * codes and reporting failures to the log or, for a quiet mutex, to standard error.
 */
#include "CSMutex.h"

#include "CSLog.h"

#include <cerrno>
#include <cstdio>

namespace com_kelmo::utils {

Mutex::Mutex(bool quiet) : handle_(platform::createRecursiveMutex()), quiet_(quiet) {
    // A failed creation is only reported; the object still exists with a null handle.
    if (handle_ == nullptr) report("Mutex creation failed, ERROR code: ", static_cast<unsigned long>(errno), true);
}

Mutex::~Mutex() { platform::destroyRecursiveMutex(handle_); }

void Mutex::report(const char* text, unsigned long code, bool withCode) {
    if (quiet_) {
        if (withCode) std::fprintf(stderr, "%s%lu\n", text, code);
        else std::fprintf(stderr, "%s\n", text);
        return;
    }
    // The quiet branch has returned by now, so the log's own mutex never re-enters the logger
    // here.
    CSLog log(CSLOG_ERROR, "CSMutex", __LINE__, 0);
    log.stream() << text;
    if (withCode) log.stream() << code;
}

int Mutex::lock() {
    switch (platform::lockRecursiveMutex(handle_)) {
        case platform::MUTEX_OK: return 0;
        // The caller owns the mutex despite the report, so it must still unlock.
        case platform::MUTEX_ABANDONED:
            report("Mutex lock failed, ERROR code: WAIT_ABANDONED", 0, false);
            return 1;
        default:
            report("Mutex lock failed, ERROR code: ERR_UNKNOWN", 0, false);
            return 2;
    }
}

int Mutex::unlock() {
    if (platform::unlockRecursiveMutex(handle_)) return 0;
    report("Mutex unlock failed, ERROR code: ERR_UNKNOWN", 0, false);
    return 2;
}

}  // namespace com_kelmo::utils
