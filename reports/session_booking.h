// Session bookkeeping: decides whether a segment continues its channel's current recording
// session or opens a new one. Planning is pure; the plan is committed to the map only once
// the segment's upload succeeded, so a retried file books exactly as on its first try and
// each segment's duration is counted once. Used by the upload cycle, on its timer's thread or a
// transfer worker.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// One channel's current session, in milliseconds.
struct tssegmentinfo {
    int64_t start = 0;     // start of the segment that opened the session
    int64_t end = 0;       // end of the segment that opened the session
    int64_t duration = 0;  // sum of the durations of all segments booked into it
};

using session_map = std::map<std::string, tssegmentinfo>;

// A segment continues the session when the stored end lies at most this far after its start.
constexpr int64_t kSessionGapLimitMs = 4999;
// ... and the session booked so far is at most this long.
constexpr int64_t kSessionLengthLimitMs = 599999;

enum class booking_case {
    first,      // the channel had no session: open one
    continued,  // added to the current session
    rotate,     // the current session ended: open a new one
    hold,       // would rotate, but the last report failed: added to the current session
};

struct session_booking {
    booking_case kind = booking_case::first;
    tssegmentinfo entry;  // the channel's entry once committed; its start and duration are the
                          // session start and session duration the key and the report use
};

// Segment duration end - start, saturated to the signed 64-bit range.
int64_t segment_duration(int64_t start, int64_t end);

// What booking segment [start, end] of device_key would do, given the last report's outcome.
session_booking plan_booking(const session_map& sessions, const std::string& device_key,
                             int64_t start, int64_t end, bool last_report_ok);

// Whether planning a segment of device_key that starts at start would read the last report's
// outcome: only when the channel has a session that the segment does not continue. Otherwise
// the segment may be booked while the channel's last report is still being answered.
bool booking_reads_report_flag(const session_map& sessions, const std::string& device_key,
                               int64_t start);

// Stores the planned entry for device_key.
void commit_booking(session_map* sessions, const std::string& device_key,
                    const session_booking& booking);
