// com_kelmo::utils::Mutex: a recursive mutex that reports its own failures to the log.
#pragma once

#include "Platform.h"

namespace com_kelmo::utils {

class Mutex {
public:
    // A quiet mutex writes its failures straight to the standard error stream instead of the
    // log; the log lock is one, since logging its own failure would need it again.
    explicit Mutex(bool quiet = false);
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // 0 owned; 1 owned after the previous owner ended holding it; 2 any other failure.
    int lock();
    // 0 released; 2 on failure.
    int unlock();

private:
    void report(const char* text, unsigned long code, bool withCode);
    platform::RecursiveMutex* handle_;
    bool quiet_;
};

}  // namespace com_kelmo::utils
