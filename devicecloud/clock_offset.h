// clock_offset: how far this host's clock is from the clouds'. Every answer of the object store
// and the device API carries a Date header; each exchange that gets one records, for its
// endpoint ("scheme://host:port"), the peer's time minus the local time at the middle of the
// exchange, with half the round trip plus the Date header's one-second steps as its
// uncertainty. The daemon never sets the clock: the upload token's deadline alone follows the
// store's time once the store has refused a token as expired (upload cycle), and a TLS failure
// that may come from the clock says so. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct clock_offset_estimate {
    double offset_s = 0;       // the peer's clock minus this one's
    double uncertainty_s = 0;  // half the round trip, plus one second for the header's steps
};

// Records what an exchange with endpoint met: its Date header's text, and the local wall
// clock when the exchange began and ended. A header that does not parse is ignored.
void clock_offset_record(const std::string& endpoint, const char* date_header,
                         std::chrono::system_clock::time_point began,
                         std::chrono::system_clock::time_point ended);

// The latest estimate for endpoint, if any exchange with it carried a Date header.
std::optional<clock_offset_estimate> clock_offset_of(const std::string& endpoint);

// Seconds since the Unix epoch of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt when
// the text is not one.
std::optional<int64_t> parse_http_date(const char* text);

// "2026-12-18 01:34:46 UTC": a wall-clock time as the daemon's lines show it.
std::string utc_text(int64_t unix_seconds);
