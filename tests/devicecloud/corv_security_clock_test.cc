// Tests of the device SDK's clock functions against the system's own clocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "devicecloud/corv_security.h"

namespace {

// The SDK's readings are bracketed between two readings of system_clock, so the checks need no
// fixed tolerance, though they rely on the wall clock not being set back meanwhile.
int64_t SystemNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(CorvClock, ReadsWallClockTimeSinceTheEpoch) {
    const int64_t before = SystemNanoseconds();
    const int64_t ns = CorvGetCurrentNanosecond();
    const int64_t ms = CorvGetCurrentMillisecond();
    const int64_t after = SystemNanoseconds();
    // The lower bound is rounded down to a whole microsecond, so a clock read in microseconds
    // passes: 1234567 becomes 1234000.
    EXPECT_GE(ns, before / 1000 * 1000);
    EXPECT_LE(ns, after);
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_LE(ms, after / 1000000);
}

TEST(CorvClock, InitTimeRecordsTheMonotonicResolution) {
    // Neither field can be -1 in a real resolution, so the checks below show that the call filled
    // both.
    tmResolution = {-1, -1};
    EXPECT_EQ(CorvInitTime(), 0);
    EXPECT_GE(tmResolution.tv_sec, 0);
    EXPECT_GE(tmResolution.tv_nsec, 0);
    EXPECT_GT(tmResolution.tv_sec * 1000000000L + tmResolution.tv_nsec, 0);
}

}  // namespace
