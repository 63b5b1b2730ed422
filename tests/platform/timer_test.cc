// The timer contract with short intervals: first run one interval after creation, intervals
// measured start to start, a long run followed at once by one run only, exceptions logged
// and survived, release cancels and waits for a running task.
#include "platform/toolkit/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/toolkit/event_poller_pool.h"
#include "tests/platform/recording_channel.h"
#include "tests/support/poll_until.h"

using namespace std::chrono_literals;
using test_clock = std::chrono::steady_clock;

namespace {

// Start times and threads of a timer's runs.
class run_log {
  public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.push_back(test_clock::now());
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<test_clock::time_point> starts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    size_t count() { return starts().size(); }
    // Polls until at least n runs happened; false at the deadline.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
        return poll_until([&] { return count() >= n; }, timeout, 5ms);
    }

  private:
    std::mutex mutex_;
    std::vector<test_clock::time_point> starts_;
    std::vector<std::thread::id> threads_;
};

std::chrono::milliseconds ms(test_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

TEST(Timer, FirstRunComesOneIntervalAfterCreationOnOneThread) {
    run_log runs;
    auto created = test_clock::now();
    toolkit::Timer timer(
        0.2f,
        [&] {
            runs.record();
            return true;
        },
        nullptr, true);
    ASSERT_TRUE(runs.waitFor(3));
    auto starts = runs.starts();
    EXPECT_GE(ms(starts[0] - created), 195ms);
    auto threads = runs.threads();
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                            [&](std::thread::id id) { return id == threads[0]; }));
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(Timer, IntervalsAreMeasuredStartToStart) {
    // Runs of 120 ms every 200 ms: start to start gives gaps of 200 ms, end to start 320 ms.
    run_log runs;
    toolkit::Timer timer(
        0.2f,
        [&] {
            runs.record();
            std::this_thread::sleep_for(120ms);
            return true;
        },
        nullptr, true);
    ASSERT_TRUE(runs.waitFor(6));
    auto starts = runs.starts();
    std::vector<test_clock::duration> gaps;
    for (size_t i = 1; i < starts.size(); ++i)
        gaps.push_back(starts[i] - starts[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    auto median = gaps[gaps.size() / 2];
    EXPECT_GE(ms(median), 190ms);
    EXPECT_LT(ms(median), 280ms);
}

TEST(Timer, LongRunIsFollowedAtOnceByOneRunWithoutPileUp) {
    run_log runs;
    std::atomic<int> n{0};
    std::vector<test_clock::time_point> ends(1);
    toolkit::Timer timer(
        0.1f,
        [&] {
            runs.record();
            if (n++ == 0) {
                std::this_thread::sleep_for(550ms);  // misses five intervals
                ends[0] = test_clock::now();
            }
            return true;
        },
        nullptr, true);
    ASSERT_TRUE(runs.waitFor(4));
    auto starts = runs.starts();
    EXPECT_LT(ms(starts[1] - ends[0]), 60ms) << "the overdue run must start at once";
    EXPECT_GE(ms(starts[2] - starts[1]), 90ms) << "missed runs must not pile up";
    EXPECT_GE(ms(starts[3] - starts[2]), 90ms);
}

TEST(Timer, StandardExceptionIsLoggedAtErrorLevelAndTheTimerContinues) {
    auto channel = std::make_shared<recording_channel>();
    toolkit::Logger::Instance().add(channel);
    run_log runs;
    toolkit::Timer timer(
        0.05f,
        [&]() -> bool {
            runs.record();
            if (runs.count() == 1)
                throw std::runtime_error("disk on fire");
            return true;
        },
        nullptr, true);
    ASSERT_TRUE(runs.waitFor(3));
    auto records = channel->records();
    auto it = std::find_if(records.begin(), records.end(), [](const toolkit::LogContext& c) {
        return c.message.find("disk on fire") != std::string::npos;
    });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, toolkit::LError);
}

TEST(Timer, ExceptionEndsTheTimerWhenNotAskedToContinue) {
    run_log runs;
    toolkit::Timer timer(
        0.02f,
        [&]() -> bool {
            runs.record();
            throw std::runtime_error("stop here");
        },
        nullptr, false);
    ASSERT_TRUE(runs.waitFor(1));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.count(), 1u);
}

TEST(Timer, TaskAnsweringFalseEndsTheTimer) {
    run_log runs;
    toolkit::Timer timer(
        0.02f,
        [&] {
            runs.record();
            return false;
        },
        nullptr, true);
    ASSERT_TRUE(runs.waitFor(1));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.count(), 1u);
}

TEST(Timer, ReleaseCancelsAndWaitsForTheRunningTask) {
    run_log runs;
    std::atomic<bool> finished{false};
    auto timer = std::make_unique<toolkit::Timer>(
        0.02f,
        [&] {
            runs.record();
            std::this_thread::sleep_for(200ms);
            finished = true;
            return true;
        },
        nullptr, true);
    ASSERT_TRUE(runs.waitFor(1));
    timer.reset();
    EXPECT_TRUE(finished) << "destruction returned while a run was in progress";
    size_t after_release = runs.count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.count(), after_release);
}

TEST(Timer, TimersSpreadOverTheLeastLoadedPollers) {
    if (toolkit::EventPollerPool::Instance().size() < 2)
        GTEST_SKIP() << "one poller only";
    run_log a, b;
    toolkit::Timer ta(
        0.02f,
        [&] {
            a.record();
            return true;
        },
        nullptr, true);
    toolkit::Timer tb(
        0.02f,
        [&] {
            b.record();
            return true;
        },
        nullptr, true);
    ASSERT_TRUE(a.waitFor(1));
    ASSERT_TRUE(b.waitFor(1));
    EXPECT_NE(a.threads()[0], b.threads()[0]);
}

// A one-core gateway: the refresh, stalled by a database that does not answer, must not
// stall the upload pass with it.
TEST(Timer, OnAOneCpuPoolTwoTimersRunOnThreadsOfTheirOwn) {
    toolkit::EventPollerPool pool(1);
    run_log stalled, other;
    std::atomic<bool> release{false};
    toolkit::Timer ts(
        0.02f,
        [&] {
            stalled.record();
            // Held until the test lets go; the bound only keeps a broken test from hanging,
            // and it is well past the other timer's wait below.
            poll_until([&] { return release.load(); }, 30s, 5ms);
            return true;
        },
        pool.getPoller(), true);
    toolkit::Timer to(
        0.02f,
        [&] {
            other.record();
            return true;
        },
        pool.getPoller(), true);
    // Lets the held task go on every way out, failed assertions included; declared after the
    // timers so it runs before their destructors, which wait for a running task.
    struct releaser {
        std::atomic<bool>& flag;
        ~releaser() { flag = true; }
    } release_on_exit{release};
    ASSERT_TRUE(stalled.waitFor(1));
    const size_t before = other.count();
    // 20 runs take 0.4 s on a thread of its own; the long wait is for a loaded machine (or
    // TSan), while on a shared thread they never come as long as the first task is held.
    const bool ran_on = other.waitFor(before + 20, 10s);
    release = true;
    EXPECT_TRUE(ran_on) << "the second timer waited for the first one's task";
    ASSERT_TRUE(other.waitFor(1));
    EXPECT_NE(stalled.threads()[0], other.threads()[0]);
}
