// The backlog tally and the schedule of its counts. Upload timer thread only.
#include "pipeline/backlog_tally.h"

#include <algorithm>

#include "status/metrics.h"

// Keeps running totals of the waiting files: waiting adds, uploaded subtracts, publish hands them
// to the metrics, and the schedule sets when a new count is due.
void backlog_tally::waiting(int64_t end_ms, uint64_t size) {
    if (files == 0 || end_ms < oldest_end_ms) {
        oldest_end_ms = end_ms;
    }
    ++files;
    bytes += size;
}

void backlog_tally::uploaded(uint64_t size) {
    if (files > 0) {
        --files;
    }
    // Clamped, since an unsigned subtraction below zero would wrap.
    bytes -= std::min(bytes, size);
    if (files == 0) {
        bytes = 0;
        oldest_end_ms = 0;
    }
}

void backlog_tally::publish() const {
    metrics_pass_waiting_files(files, bytes, oldest_end_ms);
    for (const auto& [reason, count] : skipped) {
        metrics_pass_skipped(reason, count);
    }
}

void backlog_count_schedule::counted(count_clock::time_point started,
                                     count_clock::time_point ended) {
    counted_ = true;
    // A 5 ms count puts the next one 995 ms after its end.
    next_ = ended + (ended - started) * kCountCostFactor;
}
