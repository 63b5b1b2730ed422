// wait_divisor: the end-to-end tests' way to shorten the daemon's fixed waits that some tests
// must wait out whole (a device API that never answers, an answer that comes too late, the
// registry's next refresh). The environment variable SEGUP_WAIT_DIVISOR, a whole number from
// 1 to 20, divides by itself the time-out every HTTP exchange starts with (10 s), the grace
// the whole exchange gets beyond it (5 s) and the registry's refresh interval (10 s). Unset,
// empty or malformed (as the product always runs) the divisor is 1 and every wait is the
// product's own. Read once; any thread.
#pragma once

#include <cstdint>

// Environment variable of the end-to-end tests; the product never sets it.
constexpr char kWaitDivisorEnv[] = "SEGUP_WAIT_DIVISOR";
constexpr int64_t kMaxWaitDivisor = 20;

// The divisor from kWaitDivisorEnv, read at the first call; 1 unless it holds a valid value.
int64_t wait_divisor();

// Parses a divisor setting: 1 for null, empty, malformed or out-of-range (0, above
// kMaxWaitDivisor) text.
int64_t parse_wait_divisor(const char* text);

// A fixed wait of the product, in any unit, divided by wait_divisor().
inline int64_t divided_wait(int64_t wait) {
    return wait / wait_divisor();
}
