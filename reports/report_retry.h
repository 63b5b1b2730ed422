// The segment report's retry loop: up to eight attempts, a pause between them. The report
// keeper runs it after each successful upload, on the channel's report thread.
#pragma once

#include <cstdint>
#include <functional>

constexpr int kReportAttempts = 8;
constexpr int64_t kReportPauseUs = 500000;

// Environment variable that shortens the pause between report attempts (microseconds,
// 0 to 500000); read once. Only the end-to-end tests set it.
constexpr char kReportPauseEnv[] = "SEGUP_REPORT_PAUSE_US";

// The pause between attempts: kReportPauseUs unless kReportPauseEnv holds a valid value.
int64_t report_pause_us();

// Parses a pause setting; kReportPauseUs for null, empty, malformed or out-of-range text.
int64_t parse_report_pause(const char* text);

// Calls report until it returns 0, at most kReportAttempts times, sleeping pause_us after
// each failure. on_failure runs after each failed attempt's pause (the caller lowers its
// report flag there). give_up is asked after each failure: once it answers true the loop ends
// without another pause or attempt (a stopping daemon parks the report instead). Answers 0
// when an attempt succeeded, else the last attempt's result.
int32_t report_with_retries(const std::function<int32_t()>& report, int64_t pause_us,
                            const std::function<void()>& on_failure,
                            const std::function<bool()>& give_up);
