/*
 * Keeps the text in a thread_local string, so threads need no lock and never see each other's
 * causes.
 */
#include "CSFailureCause.h"

namespace com_kelmo {

namespace {
thread_local std::string t_cause;
}  // namespace

void csSetFailureCause(const std::string& cause) { t_cause = cause; }

void csAddFailureContext(const std::string& context) {
    // "port 80" added to "in use" gives "port 80: in use".
    t_cause = t_cause.empty() ? context : context + ": " + t_cause;
}

std::string csTakeFailureCause() {
    std::string cause;
    cause.swap(t_cause);
    return cause;
}

void csClearFailureCause() { t_cause.clear(); }

}  // namespace com_kelmo
