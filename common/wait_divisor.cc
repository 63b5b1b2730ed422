// The test-only divisor of the daemon's fixed waits, read once from the environment.
#include "common/wait_divisor.h"

#include <cstdlib>

#include "common/whole_number.h"

int64_t parse_wait_divisor(const char* text) {
    int64_t v = 0;
    if (text == nullptr || !parse_whole_number(text, &v) || v < 1 || v > kMaxWaitDivisor) {
        return 1;
    }
    return v;
}

int64_t wait_divisor() {
    static const int64_t divisor = parse_wait_divisor(std::getenv(kWaitDivisorEnv));
    return divisor;
}
