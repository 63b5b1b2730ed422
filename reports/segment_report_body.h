// The JSON body of the segment report, on its own so that its bytes can be checked without a
// server. Used by up_ts_info. Pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// The report body for a session starting at session_start (ms) with session_duration ms
// booked, read at current_ms. tvd and tad carry the duration modulo 2^32 as an unsigned
// number; sequence is 1, vd and ad 3000, frameStatus 0.
std::string segment_report_body(int64_t session_start, int64_t session_duration,
                                int64_t current_ms);
