// Linux stand-ins for the operating-system services the runtime base is written against:
// clocks, timed sleeps, kernel thread ids, a recursive mutex that reports an abandoned owner,
// the event log (syslog under one source name) and the debugger output (an optional sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <string>
#include <vector>

namespace platform {

// ---- clocks -------------------------------------------------------------------------------
// Wall clock in microseconds since 1970-01-01 00:00:00 UTC.
int64_t wallClockUs();
// Replaces the wall clock (tests); null restores the system clock.
using WallClockSource = int64_t (*)();
void setWallClockSource(WallClockSource source);
// Monotonic clock in nanoseconds (arbitrary origin, never goes back).
int64_t monotonicNs();
// Sleeps until the monotonic clock (ns) reaches deadlineNs; returns 0, or -1 when the sleep fails.
int sleepUntilMonotonicNs(int64_t deadlineNs);
// Sleeps for a relative number of microseconds on an absolute monotonic deadline; a value
// of zero or below returns at once.
int sleepUs(int64_t us);

// ---- threads ------------------------------------------------------------------------------
// The calling thread's kernel thread id.
uint32_t currentThreadId();
// Names the calling thread for the system's tools (top -H, gdb, sanitizer reports): the first
// 15 characters of `name` (the kernel's limit). A null or empty name changes nothing.
void setCurrentThreadName(const char* name);
// The threads of this process, "name (kernel id)" each, the calling thread left out when
// `exceptCaller`; empty when the list cannot be read.
std::vector<std::string> listProcessThreads(bool exceptCaller);

// ---- recursive mutex ----------------------------------------------------------------------
// A recursive, robust mutex: when its owner thread ends while holding it, the next lock
// succeeds and says so ("abandoned").
struct RecursiveMutex {
    pthread_mutex_t mutex;
    // Owner's kernel thread id (0 when free) and its lock depth, so that an unlock by a thread
    // that does not own the mutex is refused before it reaches the system.
    std::atomic<uint32_t> owner{0};
    int depth = 0;  // touched by the owner only
};
enum MutexResult { MUTEX_OK = 0, MUTEX_ABANDONED = 1, MUTEX_FAILED = 2 };
// Creates the mutex; null when creation fails (errno then holds the system error number).
RecursiveMutex* createRecursiveMutex();
void destroyRecursiveMutex(RecursiveMutex* m);
// MUTEX_OK when owned, MUTEX_ABANDONED when owned after the previous owner died, MUTEX_FAILED
// when not owned.
MutexResult lockRecursiveMutex(RecursiveMutex* m);
// true when released; false when the caller did not own it or the release failed.
bool unlockRecursiveMutex(RecursiveMutex* m);

// ---- event log ----------------------------------------------------------------------------
enum EventLogType { EVENTLOG_ERROR = 0, EVENTLOG_WARNING = 1, EVENTLOG_INFORMATION = 2 };
// Reports one entry under the event source `source`. Never blocks and never fails the caller:
// an entry that cannot be delivered is dropped.
void reportEventLog(const char* source, EventLogType type, const char* text);
// Turns event-log reports off or on (on by default). Tests turn them off.
void setEventLogEnabled(bool enabled);

// ---- debugger output ----------------------------------------------------------------------
// The debugger output is off unless a sink is installed. The sink is called with each
// complete text (already ended by a line end); it must not log.
using DebugSink = void (*)(const char* text, void* context);
void setDebugOutputSink(DebugSink sink, void* context);
void outputDebugString(const char* text);

// ---- host ---------------------------------------------------------------------------------
// Copies the host name into buf (NUL-terminated); 0, or -1 on failure (buf then empty).
int getHostName(char* buf, int size);

}  // namespace platform
