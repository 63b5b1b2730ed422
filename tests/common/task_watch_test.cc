// The task watch behind the service's watchdog: idle is on time; a run is on time until its
// step's limit plus the allowance has passed; a step marked from inside the run (as the HTTP
// client marks each exchange) moves the limit on; a thread without a bound watch is left
// alone, and nested runs give the outer watch back.
#include "common/task_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = task_watch::clock;

TEST(TaskWatch, OnTimeUntilTheStepsLimitAndTheAllowanceHavePassed) {
    task_watch watch(1000ms);
    const auto t0 = clock_type::now();
    EXPECT_TRUE(watch.on_time(t0 + 1h));  // idle
    {
        const task_watch_run run(&watch, 2000ms);
        const auto begun = clock_type::now();
        EXPECT_TRUE(watch.on_time(begun + 2900ms));
        EXPECT_FALSE(watch.on_time(begun + 3100ms + (clock_type::now() - begun)));
        EXPECT_GE(watch.overdue(begun + 5000ms), 1900ms);
        EXPECT_EQ(watch.overdue(begun), 0ms);

        // A step marked by code deep in the task: the limit is counted from it.
        task_watch_step(10000ms);
        const auto stepped = clock_type::now();
        EXPECT_TRUE(watch.on_time(stepped + 10900ms));
        EXPECT_FALSE(watch.on_time(stepped + 11100ms + (clock_type::now() - stepped)));
    }
    // Ended: on time whatever the clock says, and its steps no longer reach it.
    EXPECT_TRUE(watch.on_time(clock_type::now() + 1h));
    EXPECT_EQ(watch.overdue(clock_type::now() + 1h), 0ms);
    task_watch_step(1h);
    EXPECT_TRUE(watch.on_time(clock_type::now() + 1h));
}

TEST(TaskWatch, StepsReachOnlyTheWatchBoundToTheirThread) {
    task_watch mine(0ms);
    task_watch other(0ms);
    const task_watch_run run(&mine, 0ms);
    std::thread([&other] {
        const task_watch_run other_run(&other, 0ms);
        task_watch_step(1h);  // other's, not mine
    }).join();
    EXPECT_FALSE(mine.on_time(clock_type::now() + 1s));
    {
        const task_watch_run inner(&other, 0ms);
        task_watch_step(1h);  // the inner run's watch
    }
    task_watch_step(1h);  // mine again
    EXPECT_TRUE(mine.on_time(clock_type::now() + 50min));
}

}  // namespace
