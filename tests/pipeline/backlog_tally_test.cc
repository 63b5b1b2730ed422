// Tests of the backlog tally kept between counts and of the counts' schedule.
#include "pipeline/backlog_tally.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(BacklogTally, OldestAndTotalsFollowTheFilesCountedAndUploaded) {
    backlog_tally t;
    t.waiting(3000, 10);
    t.waiting(1000, 20);
    t.waiting(2000, 30);
    EXPECT_EQ(t.files, 3u);
    EXPECT_EQ(t.bytes, 60u);
    EXPECT_EQ(t.oldest_end_ms, 1000);
    t.uploaded(20);
    EXPECT_EQ(t.files, 2u);
    EXPECT_EQ(t.bytes, 40u);
    // A file that came after the count and went up before the next never makes it negative.
    t.uploaded(100);
    t.uploaded(100);
    t.uploaded(100);
    EXPECT_EQ(t.files, 0u);
    EXPECT_EQ(t.bytes, 0u);
    EXPECT_EQ(t.oldest_end_ms, 0);
}

TEST(BacklogCountSchedule, ACountWaitsAFactorOfItsOwnCostBeforeTheNext) {
    const count_clock::time_point t0{};
    const struct {
        std::chrono::microseconds took;
        std::chrono::microseconds later;  // after the count ended
        bool due;
    } cases[] = {
        {0us, 0us, true},  // a count that took no time: the next pass counts again
        {50us, 0us, false},
        {50us, 50us * kCountCostFactor, true},
        {400ms, 60s, false},  // 100,000 files: about a count a minute
        {400ms, 400ms * kCountCostFactor, true},
    };
    for (const auto& c : cases) {
        backlog_count_schedule s;
        EXPECT_TRUE(s.due(t0)) << "the first pass always counts";
        s.counted(t0, t0 + c.took);
        EXPECT_EQ(s.due(t0 + c.took + c.later), c.due)
            << c.took.count() << " us, " << c.later.count() << " us later";
    }
}

}  // namespace
