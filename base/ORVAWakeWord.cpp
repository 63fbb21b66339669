#include "ORVAWakeWord.h"

#include "ORVASync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>

namespace {

// std::atomic<uint32_t> is a plain 32-bit word at the same address (asserted in the header).
uint32_t* kernelWord(ORVAWakeWord* word) { return reinterpret_cast<uint32_t*>(&word->sequence); }

}  // namespace

uint32_t readORVAWakeWord(const ORVAWakeWord* word) {
    return word == nullptr ? 0 : word->sequence.load(std::memory_order_acquire);
}

int waitORVAWakeWordUs(ORVAWakeWord* word, uint32_t seen, int32_t us) {
    if (word == nullptr) return -1;
    if (word->sequence.load(std::memory_order_acquire) != seen) return 0;
    if (us <= 0) return ORVA_WAIT_TIMEOUT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ORVA_WAIT_TIMEOUT;
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(left / 1000000000);
        relative.tv_nsec = static_cast<long>(left % 1000000000);
        // The kernel compares the word with `seen` before it sleeps, so a wake that moved it
        // after the look above is never slept through. A signal or a spurious return loops.
        syscall(SYS_futex, kernelWord(word), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
        if (word->sequence.load(std::memory_order_acquire) != seen) return 0;
    }
}

int wakeORVAWakeWord(ORVAWakeWord* word) {
    if (word == nullptr) return -1;
    word->sequence.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, kernelWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    return 0;
}
