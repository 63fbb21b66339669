// The cause of the last failure met on this thread, kept by the layer that met it (a socket's
// errno, a port in use, a table that is full) so that a caller several layers up, which only
// sees -1, can name it in its own line. Each layer on the way may put its own words before it.
// A caller clears it before the call whose failure it will name, and takes it after.
#pragma once

#include <string>

namespace com_kelmo {

// Replaces this thread's cause.
void csSetFailureCause(const std::string& cause);
// Puts `context` and ": " before this thread's cause (or makes `context` the cause when none
// was kept).
void csAddFailureContext(const std::string& context);
// This thread's cause, cleared; empty when none was kept since the last take or clear.
std::string csTakeFailureCause();
void csClearFailureCause();

}  // namespace com_kelmo
