/*
 * Decides whether a thread waiting for a message may spin, and whether it may keep its processor
 * between two looks. The caller's running average of waits, fed by orvaNoteSpinWait, settles the
 * clear cases; in the window above the budget the machine's load decides. That load comes from
 * /proc/loadavg, read by whichever thread finds a sample due and shared through atomics. Threads
 * that spin are counted through ORVASpinning, so they can be subtracted from it.
 */
#include "ORVASpinGate.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// How often the machine's runnable count is read again (one small read of the kernel's load
// record, by whichever spinning candidate finds it due).
constexpr int64_t kSampleNs = 2000000;

std::atomic<int32_t> spinners{0};
std::atomic<int64_t> lastSampleNs{0};  // 0: never read
// Works as a lock that is only tried: a thread that finds it taken goes on with the last average
// instead of waiting.
std::atomic<bool> sampling{false};
// Runnable threads other than this process's spinners and the sampling thread, in sixteenths
// (a running average over the samples, weight 1/4); -1 while unknown.
std::atomic<int32_t> othersX16{-1};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Prefers the affinity mask, so a process bound to 2 of 16 processors counts 2. The value is
// worked out once, and later changes of the mask are not seen.
int32_t processors() {
    static const int32_t count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<int32_t>(CPU_COUNT(&set));
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<int32_t>(online) : 1;
    }();
    return count;
}

// The file stays open between samples, and reading at offset 0 fetches the record afresh each
// time. Failure gives -1, which the decisions below treat as no processor to spare.
int32_t runnableNow() {
    static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    return orvaParseRunnable(text);
}

void sampleIfDue() {
    const int64_t now = nowNs();
    const int64_t last = lastSampleNs.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kSampleNs) return;
    if (sampling.exchange(true)) return;  // another thread is reading it
    // Stamped before the read, so threads arriving meanwhile find no sample due.
    lastSampleNs.store(now, std::memory_order_relaxed);
    const int32_t ours = spinners.load(std::memory_order_relaxed);
    const int32_t running = runnableNow();
    if (running < 0) {
        othersX16.store(-1, std::memory_order_relaxed);
    } else {
        int32_t others = running - ours - 1;  // the sampling thread itself is running
        // The two counts are taken at different moments, so their difference can fall below zero.
        if (others < 0) others = 0;
        const int32_t previous = othersX16.load(std::memory_order_relaxed);
        // The first known sample is taken whole. After that, an average of 32 (2 threads) and a
        // sample of 4 threads give 32 + (64 - 32) / 4 = 40, or 2.5 threads.
        othersX16.store(previous < 0 ? others * 16 : previous + (others * 16 - previous) / 4, std::memory_order_relaxed);
    }
    sampling.store(false);
}

}  // namespace

// With a budget of 50, an average of 49 passes and one of 500 fails, whatever the load. In
// between, 2 others and 1 spinner on 4 processors leave room for one more; on 3 they do not.
bool orvaSpinAllowed(int32_t recentUs, int32_t budgetUs, int32_t othersRunnable, int32_t spinners, int32_t processors) {
    if (recentUs < budgetUs) return true;
    if (othersRunnable < 0 || static_cast<int64_t>(recentUs) >= static_cast<int64_t>(budgetUs) * ORVA_SPIN_SPARE_BUDGETS) return false;
    // Room for one more spinner beside everything else that wants a processor.
    return static_cast<int64_t>(othersRunnable) + spinners + 1 <= processors;
}

bool mayORVASpin(int32_t recentUs, int32_t budgetUs) {
    // Settles the clear cases first, so they cost neither a clock reading nor a load sample.
    if (recentUs < budgetUs) return true;
    if (static_cast<int64_t>(recentUs) >= static_cast<int64_t>(budgetUs) * ORVA_SPIN_SPARE_BUDGETS) return false;
    sampleIfDue();
    const int32_t x16 = othersX16.load(std::memory_order_relaxed);
    // Rounds up, so a part of a thread counts as a whole one: 17 sixteenths become 2.
    return orvaSpinAllowed(recentUs, budgetUs, x16 < 0 ? -1 : (x16 + 15) / 16, spinners.load(std::memory_order_relaxed),
                           processors());
}

bool orvaKeepProcessorAllowed(int32_t othersRunnable, int32_t spinners, int32_t processors) {
    // Nothing is added for the caller, which is already among the spinners.
    return othersRunnable >= 0 && static_cast<int64_t>(othersRunnable) + spinners <= processors;
}

bool mayORVAKeepProcessor() {
    sampleIfDue();
    const int32_t x16 = othersX16.load(std::memory_order_relaxed);
    return orvaKeepProcessorAllowed(x16 < 0 ? -1 : (x16 + 15) / 16, spinners.load(std::memory_order_relaxed), processors());
}

void ORVASpinPacer::between() {
    if (std::chrono::steady_clock::now() - lastOffer_ < std::chrono::microseconds(ORVA_SPIN_OFFER_US) &&
        mayORVAKeepProcessor()) {
        for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            __asm__ __volatile__("yield");
#endif
        }
        return;
    }
    std::this_thread::yield();
    // Taken after the yield, so time spent off the processor does not use up the next interval.
    lastOffer_ = std::chrono::steady_clock::now();
}

int32_t orvaParseRunnable(const char* text) {
    if (text == nullptr) return -1;
    // Three averages, then the runnable count before the '/'.
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return -1;
        while (*p != '\0' && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    // strtol would accept a sign, so a digit is required first.
    if (*p < '0' || *p > '9') return -1;
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    if (end == p || *end != '/' || running < 0 || running > 1000000) return -1;
    return static_cast<int32_t>(running);
}

int32_t orvaSpinSample(int64_t waitedUs, int32_t budgetUs) {
    const int64_t cap = static_cast<int64_t>(budgetUs) * ORVA_SPIN_SAMPLE_BUDGETS;
    if (waitedUs < 0) return 0;
    // With a budget of 50 a wait of 5000 counts as 800.
    return static_cast<int32_t>(waitedUs > cap ? cap : waitedUs);
}

void orvaNoteSpinWait(std::atomic<int32_t>* average, std::chrono::steady_clock::time_point start, int32_t budgetUs) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const int32_t sample = orvaSpinSample(us, budgetUs);
    const int32_t before = average->load(std::memory_order_relaxed);
    // An average of 100 and a sample of 180 give 110. The division drops fractions, so a
    // difference below 8 changes nothing.
    average->store(before + (sample - before) / 8, std::memory_order_relaxed);
}

int32_t orvaSpinnersNow() { return spinners.load(std::memory_order_relaxed); }

ORVASpinning::ORVASpinning() { spinners.fetch_add(1, std::memory_order_relaxed); }
ORVASpinning::~ORVASpinning() { spinners.fetch_sub(1, std::memory_order_relaxed); }
