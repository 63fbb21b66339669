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
