// Tests of the segment report's retry loop and its pause setting.
#include "reports/report_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

TEST(ReportRetry, StopsAtTheFirstSuccessOrAfterEightAttempts) {
    const struct {
        int succeed_on;  // attempt that returns 0; 0 = none
        int attempts;
        int failures_seen;
        bool ok;
    } cases[] = {
        {1, 1, 0, true},
        {3, 3, 2, true},
        {8, 8, 7, true},
        {0, 8, 8, false},
    };
    for (const auto& c : cases) {
        int attempts = 0, failures = 0;
        const int32_t ret =
            report_with_retries([&]() -> int32_t { return ++attempts == c.succeed_on ? 0 : 401; },
                                0, [&] { ++failures; }, [] { return false; });
        EXPECT_EQ(ret, c.ok ? 0 : 401) << c.succeed_on;
        EXPECT_EQ(attempts, c.attempts) << c.succeed_on;
        EXPECT_EQ(failures, c.failures_seen) << c.succeed_on;
    }
}

// A stop that arrives while the report fails ends the loop after the attempt under way,
// without its pause: a report that never gets through costs one exchange, not eight.
TEST(ReportRetry, GivingUpEndsTheLoopAfterTheFailingAttempt) {
    const struct {
        int stop_after;  // attempts before the stop arrives
        int32_t last;    // what the last attempt answered
    } cases[] = {{1, 503}, {2, -2000}};
    for (const auto& c : cases) {
        int attempts = 0, failures = 0;
        const auto began = std::chrono::steady_clock::now();
        const int32_t ret =
            report_with_retries([&]() -> int32_t { return ++attempts == 2 ? -2000 : 503; },
                                c.stop_after == 1 ? 3000000 : 0, [&] { ++failures; },
                                [&] { return attempts >= c.stop_after; });
        EXPECT_EQ(ret, c.last);
        EXPECT_EQ(attempts, c.stop_after);
        EXPECT_EQ(failures, c.stop_after);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2))
            << "no pause after the attempt that met the stop";
    }
}

TEST(ReportRetry, PauseSettingFallsBackToHalfASecond) {
    const struct {
        const char* text;
        int64_t pause;
    } cases[] = {
        {nullptr, 500000},  {"", 500000},
        {"1000", 1000},     {"0", 0},
        {"500000", 500000}, {"500001", 500000},
        {"-1", 500000},     {"10ms", 500000},
        {" 5", 500000},     {"99999999999999999999", 500000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_report_pause(c.text), c.pause) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
