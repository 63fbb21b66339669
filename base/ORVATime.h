// Time values, threads and small numeric/text helpers of the runtime base.
// Every function returns 0 on success and -1 on a null pointer or a failed system call unless
// its comment says otherwise; none of them logs.
#pragma once

#include <cstdint>

struct ORVATimeValue {
    int32_t seconds;       // since 1970-01-01 00:00:00 UTC
    int32_t microseconds;  // 0..999999 when normalised
};

// An absolute point in wall-clock time for timed waits.
struct ORVADeadline {
    int64_t seconds;
    int32_t nanoseconds;
};

// ---- time ---------------------------------------------------------------------------------
int getORVATime(ORVATimeValue* out);
// Whole milliseconds since the first call. The first call must happen before several threads
// use it (the runtime makes it during static initialisation).
int64_t getORVAMonotonicMs();
int diffORVATimeUs(const ORVATimeValue* a, const ORVATimeValue* b, int* out);  // clamped to int32
int diffORVATimeMs(const ORVATimeValue* a, const ORVATimeValue* b, int* out);  // 64-bit, clamped
int addORVATimeUs(const ORVATimeValue* t, int32_t us, ORVATimeValue* out);
int getORVATimeUntilUs(const ORVATimeValue* t, int32_t us, int* out);
int getORVAElapsedUs(const ORVATimeValue* t, int* out);
int getORVAElapsedMs(const ORVATimeValue* t, int* out);
int getORVAElapsedSeconds(const ORVATimeValue* t, int* out);
// -1 also for a negative offset.
int makeORVADeadline(ORVADeadline* out, int32_t us);
// 1 when at least n units have passed since t, 0 when not, -1 for a null t or n < 0.
int hasORVAElapsedUs(const ORVATimeValue* t, int32_t n);
int hasORVAElapsedMs(const ORVATimeValue* t, int32_t n);

// ---- threads ------------------------------------------------------------------------------
struct ORVAThread;                       // opaque; one per started thread
typedef ORVAThread* ORVAThreadHandle;
typedef uint32_t (*ORVAThreadProc)(void* argument);

// Starts procedure(argument) on a new thread. The handle (null on failure) is stored when `out`
// is given; -1 when the procedure is null (out untouched) or creation failed.
int startORVAThread(ORVAThreadHandle* out, ORVAThreadProc procedure, void* argument);
// The same, the thread named `name` (its first 15 characters; null: unnamed) before the
// procedure runs, so that top -H, gdb and sanitizer reports say what it is.
int startORVANamedThread(ORVAThreadHandle* out, ORVAThreadProc procedure, void* argument, const char* name);
// Ends the calling thread with exit code 0.
[[noreturn]] void exitORVAThread();
// Kernel id of the thread behind *handle, or of the calling thread for a null pointer; 0 for a
// null handle.
uint32_t getORVAThreadId(const ORVAThreadHandle* handle);
// Waits for the thread to end; returns at once for a null handle or the calling thread's own.
// Always 0. The handle stays open until closeORVAThread.
int joinORVAThread(ORVAThreadHandle handle);
// Releases the handle (the thread itself goes on if still running). A null handle gives 0.
int closeORVAThread(ORVAThreadHandle handle);
// Exit code of a thread that has ended; -1 while it runs or for a null handle.
int getORVAThreadExitCode(ORVAThreadHandle handle, uint32_t* out);

constexpr int32_t ORVA_MAX_SLEEP_US = 0x8000000;  // 134,217,728; one more is refused
// Sleeps for `us` microseconds on an absolute monotonic deadline; a negative value returns at
// once. -1 for values above ORVA_MAX_SLEEP_US or when the sleep fails.
int sleepORVAUs(int32_t us);
// Asks for the highest thread priority below real time; -1 when the process lacks the right
// (callers carry on at normal priority).
int raiseORVAThreadPriority();

// What a raise reached, from weakest to strongest.
constexpr int ORVA_PRIORITY_NORMAL = 0;     // unchanged: the process may raise nothing
constexpr int ORVA_PRIORITY_RAISED = 1;     // nice -2, as raiseORVAThreadPriority gives
constexpr int ORVA_PRIORITY_REAL_TIME = 2;  // round robin at ORVA_REAL_TIME_PRIORITY
// The lowest real-time priority: above every normal thread, below the kernel's own real-time
// threads (interrupt threads run at 50). Round robin, and dropped in threads the raised thread
// creates, so nothing started from it inherits it.
constexpr int ORVA_REAL_TIME_PRIORITY = 1;
// The two system calls a real-time raise makes, replaceable so the fallback can be tested.
// Each returns 0, or -1 with errno set.
struct ORVAPriorityCalls {
    int (*setRoundRobin)(uint32_t tid, int priority);
    int (*setNice)(uint32_t tid, int nice);
};
// Gives thread `tid` (0: the caller) real-time round-robin scheduling for short periodic work
// that must not wait behind busy threads: a thread so raised must block between its periods,
// never poll (the kernel still keeps 5 % of each second for normal threads). Where the process
// may not (no CAP_SYS_NICE and no real-time limit, a container), falls back to nice -2, then to
// nothing. Returns the ORVA_PRIORITY_* level reached. `calls` null: the real system calls.
int raiseORVAThreadToRealTime(uint32_t tid, const ORVAPriorityCalls* calls = nullptr);

// ---- helpers ------------------------------------------------------------------------------
float clampToNonNegative(float x);
float maxFloat(float a, float b);
float minFloat(float a, float b);
// 1 with the given chance in percent, else 0; draws from orvaRand().
int rollPercentChance(float percent);
const char* findORVASubstringNoCase(const char* text, const char* pattern);

// The system's own pseudo-random generator: 15-bit results 0..32767, seeded by orvaSrand
// (seed 1 until then). Process-wide and safe to call from any thread.
constexpr int ORVA_RAND_MAX = 32767;
int orvaRand();
void orvaSrand(uint32_t seed);
