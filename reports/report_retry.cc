// Retry loop of the segment report and its pause setting. The channel's report thread.
#include "reports/report_retry.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/whole_number.h"

int64_t parse_report_pause(const char* text) {
    // The upper limit and the fallback are the same number, so a setting can only shorten the
    // pause: 600000 gives 500000.
    return whole_number_within(text, 0, kReportPauseUs, kReportPauseUs);
}

int64_t report_pause_us() {
    static const int64_t pause = parse_report_pause(std::getenv(kReportPauseEnv));
    return pause;
}

int32_t report_with_retries(const std::function<int32_t()>& report, int64_t pause_us,
                            const std::function<void()>& on_failure,
                            const std::function<bool()>& give_up) {
    int32_t ret = 0;
    for (int attempt = 0; attempt < kReportAttempts; ++attempt) {
        ret = report();
        if (ret == 0) {
            return 0;
        }
        // Asked here to skip the pause, and again below because a stop may come during the sleep.
        // The eighth failure pauses too: 8 x 0.5 s = 4 s by default.
        if (!give_up()) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
        // Comes before the break, so the caller hears of the last failure too.
        on_failure();
        if (give_up()) {
            break;
        }
    }
    return ret;
}
