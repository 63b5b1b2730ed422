// Formats the segment report's JSON body. Called by up_ts_info once per attempt. Pure; safe
// from any thread.
#include "reports/segment_report_body.h"

#include <cinttypes>
#include <cstdio>

#include "common/vbase64.h"

std::string segment_report_body(int64_t session_start, int64_t session_duration,
                                int64_t current_ms) {
    const std::string session = vbase64::getSessionId(session_start);
    // The receiving side reads 32-bit durations: the booked duration wraps modulo 2^32.
    const uint32_t wrapped = static_cast<uint32_t>(static_cast<uint64_t>(session_duration));
    // Session ids are at most 28 characters and each number at most 20, so this always fits.
    char text[640];
    const int n =
        std::snprintf(text, sizeof text,
                      "{ \"session\": \"%s\", \"start\": %" PRId64 ", \"current\": %" PRId64
                      ", \"sequence\": %" PRId64 ", \"vd\": %" PRId64 ", \"ad\": %" PRId64
                      ", \"tvd\": %" PRIu32 ", \"tad\": %" PRIu32 ",\"frameStatus\":%d",
                      session.c_str(), session_start, current_ms, static_cast<int64_t>(1),
                      static_cast<int64_t>(3000), static_cast<int64_t>(3000), wrapped, wrapped, 0);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        return {};
    }
    std::string body(text, static_cast<size_t>(n));
    body += '}';
    return body;
}
