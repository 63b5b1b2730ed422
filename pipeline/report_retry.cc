// Retry loop of the segment report and its pause setting. Upload timer thread only.
#include "pipeline/report_retry.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

// Runs a report until it succeeds or kReportAttempts is used up, with a pause that the environment
// can shorten but not lengthen.
int64_t parse_report_pause(const char* text) {
    // strtoll would skip leading blanks and take a sign; asking for a digit first refuses " 5",
    // "+5" and "".
    if (text == nullptr || *text < '0' || *text > '9') {
        return kReportPauseUs;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would reject a good
    // value.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // "0" gives no pause, while "0x" stops at the x and falls back to kReportPauseUs.
    if (errno != 0 || *end != '\0' || v < 0 || v > kReportPauseUs) {
        return kReportPauseUs;
    }
    return static_cast<int64_t>(v);
}

int64_t report_pause_us() {
    // Read once, at the first call; later changes to the environment have no effect.
    static const int64_t pause = parse_report_pause(std::getenv(kReportPauseEnv));
    return pause;
}

bool report_with_retries(const std::function<int32_t()>& report, int64_t pause_us,
                         const std::function<void()>& on_failure) {
    for (int attempt = 0; attempt < kReportAttempts; ++attempt) {
        if (report() == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        on_failure();
    }
    return false;
}
