// Planning and committing of session bookings. Pure apart from commit_booking, which writes
// only the map it is given. Called by the upload cycle, which holds its state lock around them.
#include "reports/session_booking.h"

#include <limits>

namespace {

using wide = __int128;

// File names can carry any 64-bit times, so sums and differences are worked out wide and
// saturated rather than overflowing.
int64_t saturate(wide v) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (v > kMax) {
        return kMax;
    }
    if (v < kMin) {
        return kMin;
    }
    return static_cast<int64_t>(v);
}

// Whether a segment starting at start continues session r: it begins at most the gap limit
// after the session's stored end, and the session is not yet at its length limit.
bool continues_session(const tssegmentinfo& r, int64_t start) {
    return static_cast<wide>(r.end) - start <= kSessionGapLimitMs &&
           r.duration <= kSessionLengthLimitMs;
}

}  // namespace

int64_t segment_duration(int64_t start, int64_t end) {
    return saturate(static_cast<wide>(end) - start);
}

session_booking plan_booking(const session_map& sessions, const std::string& device_key,
                             int64_t start, int64_t end, bool last_report_ok) {
    const int64_t duration = segment_duration(start, end);
    session_booking b;
    const auto it = sessions.find(device_key);
    if (it == sessions.end()) {
        b.kind = booking_case::first;
        b.entry = {start, end, duration};
        return b;
    }
    const tssegmentinfo& r = it->second;
    const bool continues = continues_session(r, start);
    if (!continues && last_report_ok) {
        b.kind = booking_case::rotate;
        b.entry = {start, end, duration};
        return b;
    }
    b.kind = continues ? booking_case::continued : booking_case::hold;
    b.entry = {r.start, r.end, saturate(static_cast<wide>(r.duration) + duration)};
    return b;
}

bool booking_reads_report_flag(const session_map& sessions, const std::string& device_key,
                               int64_t start) {
    const auto it = sessions.find(device_key);
    return it != sessions.end() && !continues_session(it->second, start);
}

void commit_booking(session_map* sessions, const std::string& device_key,
                    const session_booking& booking) {
    (*sessions)[device_key] = booking.entry;
}
