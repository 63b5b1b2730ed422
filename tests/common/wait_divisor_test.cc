// The test-only divisor of the daemon's fixed waits: anything but a whole number from 1 to 20
// leaves the product's own waits.
#include "common/wait_divisor.h"

#include <gtest/gtest.h>

namespace {

TEST(WaitDivisor, SettingFallsBackToOne) {
    const struct {
        const char* text;
        int64_t divisor;
    } cases[] = {
        {nullptr, 1}, {"", 1},   {"0", 1},  {"1", 1},  {"10", 10}, {"20", 20},
        {"21", 1},    {"-5", 1}, {" 5", 1}, {"5x", 1}, {"2.5", 1}, {"99999999999999999999", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_wait_divisor(c.text), c.divisor) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
