/*
 * Wraps Linux clock, thread, mutex, syslog and host-name calls behind plain functions that report
 * failure by return value. The clock source, syslog descriptor and debug sink are process-wide
 * state. Atomics let the logging paths give up early without a lock, while a mutex keeps the debug
 * sink and its context together. Relative sleeps become absolute monotonic deadlines, and the
 * recursive mutex identifies its owner by the cached kernel thread id.
 */
#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {
std::atomic<WallClockSource> g_wallClockSource{nullptr};
}

void setWallClockSource(WallClockSource source) { g_wallClockSource.store(source); }

// A replacement source, when set, supplies the whole result. Otherwise seconds and nanoseconds are
// joined and the part below a microsecond is cut off: 2 s and 1500 ns give 2000001.
int64_t wallClockUs() {
    if (WallClockSource source = g_wallClockSource.load(std::memory_order_relaxed)) return source();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Splits the deadline into seconds and nanoseconds, so 2500000000 becomes 2 s and 500000000 ns.
// Because the deadline is absolute, a sleep interrupted by a signal restarts with the same values
// and does not grow longer.
int sleepUntilMonotonicNs(int64_t deadlineNs) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    for (;;) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0) return 0;
        if (rc != EINTR) return -1;
    }
}

int sleepUs(int64_t us) {
    if (us <= 0) return 0;
    return sleepUntilMonotonicNs(monotonicNs() + us * 1000);
}

uint32_t currentThreadId() {
    // Cached per thread, so the system call runs once in each thread that asks.
    static thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

void setCurrentThreadName(const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    // Room for 15 characters and the NUL; pthread_setname_np rejects a longer name instead of
    // shortening it.
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

std::vector<std::string> listProcessThreads(bool exceptCaller) {
    std::vector<std::string> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return threads;
    const uint32_t self = currentThreadId();
    while (const dirent* e = readdir(dir)) {
        // Skips "." and ".."; thread entries are named by their decimal id.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const unsigned long tid = std::strtoul(e->d_name, nullptr, 10);
        if (exceptCaller && tid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%lu/comm", tid);
        // Stays "?" when the thread ends between the directory read and the open.
        char name[32] = "?";
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, f) == nullptr) std::snprintf(name, sizeof name, "?");
            std::fclose(f);
        }
        name[std::strcspn(name, "\n")] = '\0';
        threads.push_back(std::string(name) + " (" + std::to_string(tid) + ")");
    }
    closedir(dir);
    return threads;
}

RecursiveMutex* createRecursiveMutex() {
    // The pthread calls return their error number instead of setting errno; a failure is handed
    // on in errno so that the caller can report it.
    auto* m = new RecursiveMutex{};
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        delete m;
        errno = rc;
        return nullptr;
    }
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Robust mode makes a lock return EOWNERDEAD after its owner has died, which
    // lockRecursiveMutex depends on. Each step runs only if the ones before it succeeded, so rc
    // keeps the first error.
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        errno = rc;
        return nullptr;
    }
    return m;
}

void destroyRecursiveMutex(RecursiveMutex* m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mutex);
    delete m;
}

MutexResult lockRecursiveMutex(RecursiveMutex* m) {
    if (m == nullptr) return MUTEX_FAILED;
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc == 0) {
        // Only the calling thread ever stores its own id here, so a match means a nested lock and
        // a relaxed read is enough.
        if (m->owner.load(std::memory_order_relaxed) == currentThreadId()) {
            ++m->depth;
        } else {
            m->owner.store(currentThreadId(), std::memory_order_relaxed);
            m->depth = 1;
        }
        return MUTEX_OK;
    }
    if (rc == EOWNERDEAD) {
        // We own it now; mark it usable again for everybody after us.
        pthread_mutex_consistent(&m->mutex);
        // The dead owner's id and depth are still recorded, so both are overwritten and counting
        // restarts at 1.
        m->owner.store(currentThreadId(), std::memory_order_relaxed);
        m->depth = 1;
        return MUTEX_ABANDONED;
    }
    return MUTEX_FAILED;
}

bool unlockRecursiveMutex(RecursiveMutex* m) {
    if (m == nullptr || m->owner.load(std::memory_order_relaxed) != currentThreadId()) return false;
    // The owner is cleared before the system unlock, because afterwards another thread may already
    // hold the mutex and be writing these fields. A nested unlock, say depth 2 to 1, keeps the
    // owner.
    if (--m->depth == 0) m->owner.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&m->mutex) == 0) return true;
    // The system refused: restore our bookkeeping.
    if (m->depth++ == 0) m->owner.store(currentThreadId(), std::memory_order_relaxed);
    return false;
}

// ---- event log: RFC 3164 datagrams to the local syslog socket, sent without blocking ------
namespace {
std::atomic<bool> g_eventLogEnabled{true};
std::atomic<int> g_syslogFd{-2};  // -2 not tried yet, -1 unavailable

// Opens the socket on first use and keeps the outcome, -1 included, so later calls do not try
// again.
int syslogSocket() {
    int fd = g_syslogFd.load(std::memory_order_acquire);
    if (fd != -2) return fd;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s >= 0) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, "/dev/log", sizeof(addr.sun_path) - 1);
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(s);
            s = -1;
        }
    }
    int expected = -2;
    // Threads may race to the first open. The loser closes its own socket and returns the winner's
    // value, which the failed exchange has put in expected.
    if (!g_syslogFd.compare_exchange_strong(expected, s)) {
        if (s >= 0) close(s);
        return expected;
    }
    return s;
}
}  // namespace

void setEventLogEnabled(bool enabled) { g_eventLogEnabled.store(enabled); }

void reportEventLog(const char* source, EventLogType type, const char* text) {
    if (!g_eventLogEnabled.load(std::memory_order_relaxed) || source == nullptr || text == nullptr) return;
    int fd = syslogSocket();
    if (fd < 0) return;
    // facility user (1); severities: err 3, warning 4, info 6
    int severity = type == EVENTLOG_ERROR ? 3 : type == EVENTLOG_WARNING ? 4 : 6;
    char buf[2048];
    // The priority is facility 1 times 8 plus the severity: 11 for an error, 12 for a warning, 14
    // for information.
    int n = std::snprintf(buf, sizeof(buf), "<%d>%s[%d]: %s", 8 + severity, source, static_cast<int>(getpid()), text);
    if (n < 0) return;
    // snprintf returns the untruncated length, so a longer entry is clamped to the 2047 bytes
    // really in buf.
    size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    (void)send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// ---- debugger output ----------------------------------------------------------------------
namespace {
std::mutex g_debugLock;
std::atomic<bool> g_debugOn{false};
DebugSink g_debugSink = nullptr;  // under g_debugLock
void* g_debugContext = nullptr;   // under g_debugLock
}  // namespace

void setDebugOutputSink(DebugSink sink, void* context) {
    std::lock_guard<std::mutex> g(g_debugLock);
    g_debugSink = sink;
    g_debugContext = context;
    g_debugOn.store(sink != nullptr);
}

void outputDebugString(const char* text) {
    if (!g_debugOn.load(std::memory_order_relaxed) || text == nullptr) return;
    std::lock_guard<std::mutex> g(g_debugLock);
    // Tested again under the lock, since the sink may have been removed after the flag was read.
    // The sink runs with this non-recursive lock held, so it must not call back into this function
    // or setDebugOutputSink.
    if (g_debugSink != nullptr) g_debugSink(text, g_debugContext);
}

int getHostName(char* buf, int size) {
    if (buf == nullptr || size <= 0) return -1;
    if (gethostname(buf, static_cast<size_t>(size)) != 0) {
        buf[0] = '\0';
        return -1;
    }
    // gethostname may leave a truncated name unterminated, so the last byte is forced to NUL.
    buf[size - 1] = '\0';
    return 0;
}

}  // namespace platform
