// The process-wide mutex that guards every object's membership chain. It is a leaf lock: held
// only while a chain is read or changed, never across a call into a list or an observer.
#pragma once

#include <mutex>

namespace davoz {
std::mutex& membershipMutex();
}
