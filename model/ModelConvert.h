// Conversions from a model's float values to integers. The tick feeds the all-ones NaN into
// unforced external inputs on purpose, and models hold values far outside the integer range,
// so a plain cast (undefined behaviour for those values) is never used on a model value.
#pragma once

#include <cmath>
#include <cstdint>

namespace com_kelmo::model {

// Truncates toward zero through a 64-bit integer. NaN gives 0; values beyond the 64-bit range
// saturate at its ends.
inline int64_t truncateToInt64(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (x <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(x);
}

// Truncates toward zero. NaN gives 0; values beyond the 32-bit range saturate at its ends.
inline int32_t truncateToInt32(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483647.0) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(x);
}

// truncateToInt32(std::round(x)), halves away from zero, without the library call for the
// usual magnitudes: below 2^23 the fraction x - trunc(x) is exact, so comparing it with 0.5
// rounds exactly as round does. NaN, infinities and larger values take the library path.
inline int32_t roundToInt32(float x) {
    if (std::fabs(x) < 8388608.0f) {
        const int32_t t = static_cast<int32_t>(x);
        const float f = x - static_cast<float>(t);
        return f >= 0.5f ? t + 1 : f <= -0.5f ? t - 1 : t;
    }
    return truncateToInt32(std::round(x));
}

// Truncates toward zero through a 64-bit integer and keeps the low 32 bits, so -1.5 gives
// 4294967295. NaN gives 0.
inline uint32_t truncateToUnsigned32(double x) {
    return static_cast<uint32_t>(static_cast<uint64_t>(truncateToInt64(x)));
}

}  // namespace com_kelmo::model
