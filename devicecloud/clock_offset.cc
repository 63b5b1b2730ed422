// The estimates by endpoint, and reading the Date header.
#include "devicecloud/clock_offset.h"

#include <ctime>
#include <map>

#include "common/annotated_mutex.h"

namespace {

// Estimates how far a peer's clock is from the local one by comparing an answer's Date header with
// the middle of the exchange, and keeps the result per endpoint. Recording parses and calculates
// before it takes the mutex; a lookup returns a copy, or nothing when no readable header was
// recorded.
annotated_mutex g_mutex;
std::map<std::string, clock_offset_estimate> g_estimates GUARDED_BY(g_mutex);

double seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<int64_t> parse_http_date(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::tm tm{};
    const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text after "GMT" refuses the whole header.
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<int64_t>(timegm(&tm));
}

std::string utc_text(int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    char text[64];
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return std::to_string(unix_seconds) + " s";
    }
    return text;
}

void clock_offset_record(const std::string& endpoint, const char* date_header,
                         std::chrono::system_clock::time_point began,
                         std::chrono::system_clock::time_point ended) {
    const std::optional<int64_t> peer = parse_http_date(date_header);
    if (!peer) {
        return;
    }
    // Began 100.0, ended 100.4, header 103: the middle is 100.2, so the offset is 103.5 - 100.2 =
    // 3.3 s and the second value 0.2 + 0.5 = 0.7 s.
    const double local_mid = (seconds_of(began) + seconds_of(ended)) / 2;
    double half_trip = (seconds_of(ended) - seconds_of(began)) / 2;
    if (half_trip < 0) {
        half_trip = 0;  // the clock stepped back during the exchange
    }
    // The header names the whole second the answer was made in: +0.5 s on average.
    const clock_offset_estimate e{static_cast<double>(*peer) + 0.5 - local_mid, half_trip + 0.5};
    const annotated_lock lock(g_mutex);
    // The newest answer replaces the earlier estimate, even one from a shorter exchange.
    g_estimates[endpoint] = e;
}

std::optional<clock_offset_estimate> clock_offset_of(const std::string& endpoint) {
    const annotated_lock lock(g_mutex);
    const auto it = g_estimates.find(endpoint);
    if (it == g_estimates.end()) {
        return std::nullopt;
    }
    return it->second;
}
