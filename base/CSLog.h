// CSLog: one diagnostic line. Built on the caller's stack with a level, the component's source
// name, the line and a trace mask; the caller writes the message into stream(); the destructor
// emits the finished line under the process-wide log lock.
//   ERROR, WARNING -> standard error and the event log ("CoreService")
//   INFO           -> standard output and the event log
//   TRACE, others  -> standard output only
// and every line also to the debugger output (off unless a sink is installed).
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

namespace com_kelmo {

enum CSLogLevel { CSLOG_ERROR = 0, CSLOG_WARNING = 1, CSLOG_INFO = 2, CSLOG_TRACE = 3 };

// Trace bits of the components.
constexpr uint64_t TRACE_BASELINE = 0x01;
constexpr uint64_t TRACE_SECOMPONENT = 0x04;
constexpr uint64_t TRACE_DAVOZ = 0x10;
constexpr uint64_t TRACE_DAVOZ_RAW = 0x11;
constexpr uint64_t TRACE_APPPROTO = 0x20;
constexpr uint64_t TRACE_SCENARIO = 0x40;
constexpr uint64_t TRACE_ARGCHECK = 0x80;

class CSLog {
public:
    // sourcePath is not copied and may be null; only its part after the last backslash prints.
    CSLog(int level, const char* sourcePath, int line, uint64_t mask);
    virtual ~CSLog();
    CSLog(const CSLog&) = delete;
    CSLog& operator=(const CSLog&) = delete;

    std::ostream& stream() { return stream_; }

private:
    std::ostringstream stream_;
    int level;
    const char* sourcePath;
    int line;
    uint64_t mask;
};

uint64_t getTraceFilter();
// Set once by the command line before any thread starts.
void setTraceFilter(uint32_t low, uint32_t high);
// True when the filter holds every one of `bits`.
inline bool traceEnabled(uint64_t bits) { return (getTraceFilter() & bits) == bits; }

// An id, address, agent or handle as every line of the system prints it (and the tools read it):
// "0x" and eight upper-case hex digits of its 32 bits.
inline std::string csHexId(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}
inline std::string csHexId(int32_t value) { return csHexId(static_cast<uint32_t>(value)); }

// A core service as every line of the system and the tools name it: its core-service id (-csid,
// the upper half of its node id) in decimal, then in four hex digits: "61 (0x003D)". `nodeId` is
// the node id (core-service id << 16). A word whose lower half is not 0 is no node id (a peer may
// send anything where its node belongs): it is named as the word it is, as csHexId writes it.
inline std::string csCoreServiceName(uint32_t nodeId) {
    if ((nodeId & 0xFFFFu) != 0) return csHexId(nodeId);
    const uint32_t id = nodeId >> 16;
    char text[20];
    std::snprintf(text, sizeof text, "%u (0x%04X)", id, id);
    return text;
}
inline std::string csCoreServiceName(int32_t nodeId) { return csCoreServiceName(static_cast<uint32_t>(nodeId)); }

}  // namespace com_kelmo

// CSLOG(level, "Source") << ...;   one line with mask 0.
#define CSLOG(level, source) ::com_kelmo::CSLog((level), (source), __LINE__, 0).stream()
// CSTRACE(bits, "Source") << ...;  a TRACE line, built only when the filter holds the bits.
#define CSTRACE(bits, source)                    \
    if (!::com_kelmo::traceEnabled(bits)) {      \
    } else                                       \
        ::com_kelmo::CSLog(::com_kelmo::CSLOG_TRACE, (source), __LINE__, (bits)).stream()
// The argument-check trace every entry point writes before returning -1.
#define CS_ARGCHECK_TRACE(source) CSTRACE(::com_kelmo::TRACE_ARGCHECK, source) << "Invalid or null argument/variable"
