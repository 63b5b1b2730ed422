// Saturating arithmetic on the millisecond times that come from file names and the report
// journal: outside text may hold any 64-bit value, and a sum or difference of two must clamp
// to the signed 64-bit range instead of overflowing. Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>

inline int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}
