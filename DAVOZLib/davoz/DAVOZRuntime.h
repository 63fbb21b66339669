// What DAVOZLib takes from its surroundings: the monotonic millisecond clock that paces
// retransmissions, write coalescing and reconnects, the calling thread's id for the object locks,
// and the sink of the library's diagnostic lines (standard error unless replaced).
// Both hooks exist so that tests can drive time by steps and read the lines the library wrote.
#pragma once

#include <string>

#include <cstdint>

namespace davoz {

// Milliseconds from the installed clock source, else from the runtime's monotonic clock.
// Callers treat a value below an earlier mark as a clock that went back and reset the mark.
int64_t getDAVOZMonotonicMs();
using DAVOZClockSource = int64_t (*)();
// Installs a clock (null restores the runtime's clock). Set before the objects are used.
void setDAVOZClockSource(DAVOZClockSource source);

// Kernel id of the calling thread; never 0.
uint32_t getDAVOZThreadId();

// Writes one diagnostic line (printf form; the text carries its own line end) to the sink. At
// most 20 lines of one format go out per 10 s; the lines held back are counted and said in one
// line with the next line of that format after the 10 s. The format must be a string literal.
void davozDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line said when `suppressed` lines of the kind `format` were held back: the kind is shown
// without its printf directives and line break.
std::string davozDiagnosticSummary(int suppressed, const char* format);
using DAVOZDiagnosticSink = void (*)(const char* text, void* context);
// Replaces standard error as the destination of diagnostic lines; null restores it. The sink may
// be called from any thread that drives a DAVOZLib object and must not call back into the library.
// The limits of davozDiagnostic start afresh.
void setDAVOZDiagnosticSink(DAVOZDiagnosticSink sink, void* context);

}  // namespace davoz
