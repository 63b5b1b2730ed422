// The transfer workers: every job of a run goes, at most as many at once as there are workers,
// and run_all() returns only when all are done; the workers live on to the next run. While they
// work, the pass's watch stands for theirs: a step marked inside a job reaches the worker's own
// watch, a worker stuck past its step's limit makes the pass late, and an idle worker does not;
// the same holds for a worker's report lane, whose reports go one at a time in order, and a job
// counts as done only once its reports are.
#include "pipeline/transfer_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/poll_until.h"

namespace {

using namespace std::chrono_literals;
using clock_type = task_watch::clock;

// Polls cond every millisecond for at most 10 s.
template <typename Cond>
bool soon(Cond cond) {
    const auto deadline = clock_type::now() + 10s;
    while (!cond()) {
        if (clock_type::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(TransferWorkers, EveryJobRunsAtMostCountAtOnceAndTheWorkersServeTheNextRunToo) {
    transfer_workers workers(3);
    std::atomic<int> open{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<transfer_workers::job> jobs;
    for (int i = 0; i < 12; ++i) {
        jobs.emplace_back([&](report_lane&) {
            const int now = ++open;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(5ms);  // long enough for the others to overlap
            --open;
            ++done;
        });
    }
    workers.run_all(jobs);
    EXPECT_EQ(done.load(), 12);
    EXPECT_LE(most.load(), 3);
    workers.run_all(jobs);
    EXPECT_EQ(done.load(), 24);
    workers.run_all({});
    EXPECT_EQ(done.load(), 24);
}

TEST(TransferWorkers, ThePassIsOnTimeWhileEveryBusyWorkerIs) {
    task_watch pass(1000ms);
    transfer_workers workers(2);
    std::atomic<int> phase{0};  // the stuck job's progress; the test moves it on at 2 and 4
    std::vector<transfer_workers::job> jobs;
    jobs.emplace_back([&](report_lane&) {
        task_watch_step(1h);  // an exchange with a long limit of its own
        phase = 1;
        soon([&] { return phase.load() == 2; });
        task_watch_step(0ms);  // then stuck in a step of no limit beyond the allowance
        phase = 3;
        soon([&] { return phase.load() == 4; });
    });
    jobs.emplace_back([](report_lane&) {});  // done at once: its worker idles from then on
    std::thread pass_thread([&] {
        const task_watch_run run(&pass, 0ms);
        workers.run_all(jobs);
    });
    ASSERT_TRUE(soon([&] { return phase.load() == 1; }));
    EXPECT_TRUE(pass.on_time(clock_type::now() + 30min));  // the worker's step counts
    phase = 2;
    ASSERT_TRUE(soon([&] { return phase.load() == 3; }));
    const auto stuck_since = clock_type::now();
    EXPECT_FALSE(pass.on_time(stuck_since + 1500ms));
    EXPECT_GE(pass.overdue(stuck_since + 1500ms), 400ms);
    phase = 4;
    pass_thread.join();
    // Ended: on time, and the workers' watches no longer count.
    EXPECT_TRUE(pass.on_time(clock_type::now() + 1h));
}

TEST(TransferWorkers, AJobEndsWithItsReportsWhichRunInOrderOnTheirOwnWatch) {
    task_watch pass(1000ms);
    transfer_workers workers(1);
    std::atomic<int> phase{0};  // the reports' progress; the test moves it on at 2 and 4
    std::vector<int> order;     // written by the lane's thread only, read after run_all()
    std::atomic<size_t> handed{0};
    std::atomic<bool> job_returned{false};
    std::atomic<bool> all_done{false};
    std::thread pass_thread([&] {
        const task_watch_run run(&pass, 0ms);
        workers.run_all({[&](report_lane& lane) {
            lane.send([&] {
                task_watch_step(0ms);  // stuck in a step of no limit beyond the allowance
                phase = 1;
                soon([&] { return phase.load() == 2; });
                order.push_back(1);
            });
            handed = 1;
            // The lane holds kReportLaneDepth at most: the last of these waits for the first.
            for (size_t i = 2; i <= kReportLaneDepth; ++i) {
                lane.send([&order, i] { order.push_back(static_cast<int>(i)); });
                handed = i;
            }
            lane.send([&] {
                phase = 3;
                soon([&] { return phase.load() == 4; });
                order.push_back(static_cast<int>(kReportLaneDepth) + 1);
            });
            job_returned = true;
        }});
        all_done = true;
    });
    ASSERT_TRUE(soon([&] { return phase.load() == 1; }));
    ASSERT_TRUE(soon([&] { return handed.load() == kReportLaneDepth; }));
    const auto stuck_since = clock_type::now();
    EXPECT_FALSE(pass.on_time(stuck_since + 1500ms)) << "the stuck report does not count";
    EXPECT_FALSE(poll_until([&] { return job_returned.load(); }, 300ms, 1ms))
        << "more reports taken than the lane holds";
    EXPECT_FALSE(all_done.load());
    phase = 2;
    // The job has handed over its last report and returned; the run waits for that report.
    ASSERT_TRUE(soon([&] { return phase.load() == 3 && job_returned.load(); }));
    EXPECT_FALSE(poll_until([&] { return all_done.load(); }, 300ms, 1ms))
        << "run_all() returned before the job's last report";
    phase = 4;
    pass_thread.join();
    EXPECT_TRUE(job_returned.load());
    std::vector<int> in_order;
    for (int i = 1; i <= static_cast<int>(kReportLaneDepth) + 1; ++i) {
        in_order.push_back(i);
    }
    EXPECT_EQ(order, in_order);
    EXPECT_TRUE(pass.on_time(clock_type::now() + 1h));
}

TEST(TransferWorkers, AfterTheWorkersTheWatchIsThePasssOwnAgain) {
    task_watch pass(1000ms);
    transfer_workers workers(1);
    const task_watch_run run(&pass, 0ms);
    workers.run_all({[](report_lane&) { task_watch_step(1h); }});
    const auto after = clock_type::now();
    // The worker's long step went with it; the pass's own work has the allowance again.
    EXPECT_TRUE(pass.on_time(after + 900ms));
    EXPECT_FALSE(pass.on_time(after + 1100ms + (clock_type::now() - after)));
}

}  // namespace
