// Time left before a deadline, as tst waits for it.
#pragma once

#include <algorithm>
#include <chrono>

namespace tst {

using Clock = std::chrono::steady_clock;

constexpr int kMaximumDeadlineSeconds = 3600;

// Milliseconds from `now` until `deadline` for poll: 0 only once the deadline has passed.
// Rounded up: a remainder below a millisecond is still time left, or a wait would end before its
// deadline and be taken for something else.
inline int msUntil(Clock::time_point deadline, Clock::time_point now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000LL * kMaximumDeadlineSeconds));
}

}  // namespace tst
