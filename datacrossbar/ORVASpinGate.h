// Whether a thread about to sleep until its next message may first spin for it briefly.
// Catching a message awake saves the wake-up of a sleeping thread, the largest single cost of a
// hand-off between the crossbar's threads; spinning costs a processor meanwhile. A spin is
// allowed when messages have lately come within the spin's budget (the caller's running
// average), or when they come within a few wake-ups of it and the machine has a processor with
// nothing else to run right now. The second case lets a conversation whose threads all slept
// (each message waiting for the next thread's wake-up, which pushes every gap past the budget,
// so no thread would spin again) return to spinning while processors are free; on a loaded
// machine it never applies, and those threads sleep at once as before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Running averages fed to the gate take each sample up to this many budgets: one stall does not
// shut the gate for long, and an idle stream's average stays above the spare-processor window.
constexpr int32_t ORVA_SPIN_SAMPLE_BUDGETS = 16;
// Up to this many budgets of average wait a spin may still pay while processors are free (the
// gaps of a request and its answer when every thread on the way sleeps and is woken).
constexpr int32_t ORVA_SPIN_SPARE_BUDGETS = 10;

// recentUs: the caller's running average of its waits for a message (samples taken through
// orvaSpinSample); budgetUs: how long it would spin.
bool mayORVASpin(int32_t recentUs, int32_t budgetUs);

// The decision itself: othersRunnable is the machine's count of threads that want a processor
// besides this process's spinners (-1 unknown: never spare), spinners this process's threads
// spinning now, processors the processors this process may use.
bool orvaSpinAllowed(int32_t recentUs, int32_t budgetUs, int32_t othersRunnable, int32_t spinners, int32_t processors);

// The runnable count of a load record's text ("0.50 0.40 0.30 3/456 789"), or -1 when the text
// does not have one.
int32_t orvaParseRunnable(const char* text);

// A wait of `waitedUs` as a sample for a running average that gates a spin of budgetUs.
int32_t orvaSpinSample(int64_t waitedUs, int32_t budgetUs);

// Adds the wait since `start` to a running average (weight 1/8) that gates a spin of budgetUs.
void orvaNoteSpinWait(std::atomic<int32_t>* average, std::chrono::steady_clock::time_point start, int32_t budgetUs);

// Whether a spinner may keep its processor between two looks instead of offering it to others
// at once (a yield is a system call, which on a virtual machine costs about as much as a look
// at a socket): only while the machine's other runnable threads and this process's spinners
// (the caller among them) leave no thread waiting for a processor.
bool mayORVAKeepProcessor();
// The decision itself, with the counts as for orvaSpinAllowed.
bool orvaKeepProcessorAllowed(int32_t othersRunnable, int32_t spinners, int32_t processors);

// A spinner that keeps its processor still offers it at least this often: a thread the
// scheduler has just put on that processor waits no longer than this for it.
constexpr int32_t ORVA_SPIN_OFFER_US = 10;

// Paces a spinner's looks: called between two of them, it pauses briefly while the spinner may
// keep its processor and its last offer is recent, and otherwise offers the processor (yields).
class ORVASpinPacer {
public:
    void between();

private:
    std::chrono::steady_clock::time_point lastOffer_ = std::chrono::steady_clock::now();
};

// This process's threads spinning now.
int32_t orvaSpinnersNow();

// Held (as a scope) by a thread while it spins: spinning threads are counted so the machine's
// runnable count can be read without them (they leave their processor as soon as they stop).
class ORVASpinning {
public:
    ORVASpinning();
    ~ORVASpinning();
    ORVASpinning(const ORVASpinning&) = delete;
    ORVASpinning& operator=(const ORVASpinning&) = delete;
};
