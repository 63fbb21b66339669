// A sequence word that threads sleep on without a lock: a waiter takes the sequence, looks at
// what it waits for, and sleeps while the sequence is still the one it took; each wake moves the
// sequence on and wakes every sleeper at once. A sleeper woken holds no lock to fight for, so one
// wake costs each sleeper exactly one wake-up. What the waker stored (in atomics) before its wake
// is seen by a waiter that finds the sequence moved. A null word gives -1 (0 for the read).
#pragma once

#include <atomic>
#include <cstdint>

struct ORVAWakeWord {
    std::atomic<uint32_t> sequence{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the kernel sleeps on the word itself");

uint32_t readORVAWakeWord(const ORVAWakeWord* word);
// Sleeps while the sequence is `seen`, at most `us` microseconds (0 or less: does not sleep).
// 0 when the sequence has moved on, 138 (ORVA_WAIT_TIMEOUT) when the time ran out with it unmoved.
int waitORVAWakeWordUs(ORVAWakeWord* word, uint32_t seen, int32_t us);
// Moves the sequence on and wakes every sleeper. 0.
int wakeORVAWakeWord(ORVAWakeWord* word);
