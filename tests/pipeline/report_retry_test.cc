// Tests of the segment report's retry loop and its pause setting.
#include "pipeline/report_retry.h"

#include <gtest/gtest.h>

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
        // The count rises before the comparison, so attempts are numbered from 1 and a succeed_on
        // of 0 never matches: each call then returns 401 and the loop must stop by itself.
        const bool ok =
            report_with_retries([&]() -> int32_t { return ++attempts == c.succeed_on ? 0 : 401; },
                                0, [&] { ++failures; });
        EXPECT_EQ(ok, c.ok) << c.succeed_on;
        EXPECT_EQ(attempts, c.attempts) << c.succeed_on;
        // The callback runs for the last failed attempt too: success on attempt 3 gives 2 calls,
        // eight failures give 8.
        EXPECT_EQ(failures, c.failures_seen) << c.succeed_on;
    }
}

TEST(ReportRetry, PauseSettingFallsBackToHalfASecond) {
    const struct {
        const char* text;
        // In microseconds. 500000 is both the fallback and the largest result, so "500001" gives
        // the same whether refused or capped; "0" is a valid setting and stays 0.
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
