// Test seam for the segment report's clock. The report reads CorvGetCurrentNanosecond unless
// a test puts another clock in its place. Set it only while no report runs.
#pragma once

#include <cstdint>

// Nanoseconds since the Unix epoch.
using segment_report_clock = int64_t (*)();

// Replaces the clock up_ts_info reads; null restores the real-time clock. Tests only.
void set_segment_report_clock(segment_report_clock clock);
