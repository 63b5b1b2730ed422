// Tests of the retry curve, its jitter and cap.
#include "common/retry_backoff.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// The ceiling after n failures is 500 ms times 2^(n-1), and zero for none: 7 gives 32000, while 8
// would give 64000 and is held at 60000. The counts 64 and 1000 check that a long run of failures
// stays at the cap where repeated doubling would overflow.
TEST(RetryBackoff, CeilingDoublesFromHalfASecondUpToTheCap) {
    const milliseconds cap = std::chrono::seconds(60);
    const struct {
        int failures;
        int64_t ceiling_ms;
    } cases[] = {{0, 0},     {1, 500},   {2, 1000},   {3, 2000},    {7, 32000},
                 {8, 60000}, {9, 60000}, {64, 60000}, {1000, 60000}};
    for (const auto& c : cases) {
        EXPECT_EQ(backoff_ceiling(c.failures, cap).count(), c.ceiling_ms) << c.failures;
    }
    EXPECT_EQ(backoff_ceiling(3, milliseconds(1500)).count(), 1500);
}

TEST(RetryBackoff, FullJitterDrawsBetweenZeroAndTheCeilingAndSuccessResets) {
    double draw = 0.0;
    retry_backoff b(std::chrono::seconds(4), [&] { return draw; });
    const backoff_clock::time_point t0{};
    EXPECT_FALSE(b.waiting(t0));
    draw = 0.999;
    for (int64_t ceiling : {500, 1000, 2000, 4000, 4000}) {
        const milliseconds wait = b.failed(t0);
        // The wait is cut to whole milliseconds: 0.999 of 500 is 499.5 and gives 499, as this
        // integer division does. The wait is over exactly at t0 + wait.
        EXPECT_EQ(wait.count(), ceiling * 999 / 1000);
        EXPECT_TRUE(b.waiting(t0 + wait - milliseconds(1)));
        EXPECT_FALSE(b.waiting(t0 + wait));
    }
    draw = 0.0;
    EXPECT_EQ(b.failed(t0).count(), 0) << "full jitter: a draw of 0 retries at once";
    b.succeeded();
    EXPECT_EQ(b.failures(), 0);
    EXPECT_FALSE(b.waiting(t0));
    draw = 0.5;
    EXPECT_EQ(b.failed(t0).count(), 250) << "after a success the curve starts again";
}

}  // namespace
