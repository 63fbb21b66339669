// Holds a recursive mutex slot for a scope. A null slot pointer, or a slot without a mutex,
// is "no lock": the guard then reports success without locking (the containers whose owner may
// not have installed a lock yet rely on that). `ok()` is false only when locking failed.
#pragma once

#include "ORVASync.h"

class RecursiveMutexGuard {
public:
    explicit RecursiveMutexGuard(ORVARecursiveMutex* slot)
        : slot_(slot != nullptr && *slot != nullptr ? slot : nullptr) {
        if (slot_ != nullptr) ok_ = lockORVARecursiveMutex(slot_) != -1;
    }
    ~RecursiveMutexGuard() {
        if (slot_ != nullptr && ok_) unlockORVARecursiveMutex(slot_);
    }
    RecursiveMutexGuard(const RecursiveMutexGuard&) = delete;
    RecursiveMutexGuard& operator=(const RecursiveMutexGuard&) = delete;
    bool ok() const { return ok_; }

private:
    ORVARecursiveMutex* slot_;
    bool ok_ = true;
};
