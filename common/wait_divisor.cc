// The test-only divisor of the daemon's fixed waits, read once from the environment.
#include "common/wait_divisor.h"

#include <cstdlib>

#include "common/whole_number.h"

int64_t parse_wait_divisor(const char* text) {
    return whole_number_within(text, 1, kMaxWaitDivisor, 1);
}

int64_t wait_divisor() {
    static const int64_t divisor = parse_wait_divisor(std::getenv(kWaitDivisorEnv));
    return divisor;
}
