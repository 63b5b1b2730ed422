// The report lane: reports run one at a time in the order handed over, at most
// kReportLaneDepth are open at once, and the lane's watch, attached to a task's, makes that
// task late only while a report is stuck past its step's limit, never while the lane idles.
#include "reports/report_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/poll_until.h"

namespace {

using namespace std::chrono_literals;
using clock_type = task_watch::clock;

bool soon(const std::function<bool()>& cond) {
    return poll_until(cond, 10s, 1ms);
}

TEST(ReportLane, ReportsRunInOrderAtMostDepthOpenAndOnlyAStuckOneMakesTheTaskLate) {
    task_watch task(1000ms);  // the upload task's watch, not running a tick of its own
    std::vector<int> order;   // written by the lane's thread only, read after wait_idle()
    std::atomic<int> phase{0};
    std::atomic<size_t> handed{0};
    {
        report_lane lane(1000ms);
        task.attach(&lane.watch());
        EXPECT_TRUE(task.on_time(clock_type::now() + 1h)) << "an idle lane is never late";
        std::thread sender([&] {
            lane.send([&] {
                task_watch_step(0ms);  // stuck in a step of no limit beyond the allowance
                phase = 1;
                soon([&] { return phase.load() == 2; });
                order.push_back(1);
            });
            handed = 1;
            for (size_t i = 2; i <= kReportLaneDepth + 1; ++i) {
                lane.send([&order, i] { order.push_back(static_cast<int>(i)); });
                handed = i;
            }
        });
        ASSERT_TRUE(soon([&] { return phase.load() == 1; }));
        ASSERT_TRUE(soon([&] { return handed.load() == kReportLaneDepth; }));
        const auto stuck_since = clock_type::now();
        EXPECT_FALSE(task.on_time(stuck_since + 1500ms)) << "the stuck report does not count";
        EXPECT_GE(task.overdue(stuck_since + 1500ms), 400ms);
        EXPECT_FALSE(poll_until([&] { return handed.load() > kReportLaneDepth; }, 300ms, 1ms))
            << "more reports taken than the lane holds";
        phase = 2;
        sender.join();
        lane.wait_idle();
        EXPECT_TRUE(task.on_time(clock_type::now() + 1h)) << "idle again";
        task.detach(&lane.watch());
    }
    std::vector<int> in_order;
    for (int i = 1; i <= static_cast<int>(kReportLaneDepth) + 1; ++i) {
        in_order.push_back(i);
    }
    EXPECT_EQ(order, in_order);
}

TEST(ReportLane, ALongExchangeWithinItsOwnLimitKeepsTheTaskOnTime) {
    task_watch task(1000ms);
    std::atomic<int> phase{0};
    report_lane lane(1000ms);
    task.attach(&lane.watch());
    lane.send([&] {
        task_watch_step(1h);  // an exchange with a long limit of its own
        phase = 1;
        soon([&] { return phase.load() == 2; });
    });
    ASSERT_TRUE(soon([&] { return phase.load() == 1; }));
    EXPECT_TRUE(task.on_time(clock_type::now() + 30min));
    phase = 2;
    lane.wait_idle();
    task.detach(&lane.watch());
}

}  // namespace
