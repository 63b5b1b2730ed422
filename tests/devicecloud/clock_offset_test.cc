// Tests of the clock offset estimate: HTTP dates read (and odd ones refused), the offset taken
// at the middle of the exchange with half the round trip as its uncertainty, and one estimate
// per endpoint, the latest.
#include "devicecloud/clock_offset.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ClockOffset, ReadsHttpDatesAndRefusesOthers) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Fri, 18 Dec 2026 01:34:46 GMT"), 1797557686);
    for (const char* odd : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37",
                            "Sun, 06 Nov 1994 08:49:37 GMT trailing", "garbage"}) {
        EXPECT_FALSE(parse_http_date(odd).has_value()) << odd;
    }
    EXPECT_FALSE(parse_http_date(nullptr).has_value());
    EXPECT_EQ(utc_text(784111777), "1994-11-06 08:49:37 UTC");
}

TEST(ClockOffset, EstimatesAtTheMiddleOfTheExchangePerEndpoint) {
    const system_clock::time_point began(seconds(1797557600));  // the local clock, a day behind
    const system_clock::time_point ended = began + seconds(2);
    clock_offset_record("http://a:1", "Fri, 18 Dec 2026 01:34:46 GMT", began, ended);
    const std::optional<clock_offset_estimate> e = clock_offset_of("http://a:1");
    ASSERT_TRUE(e.has_value());
    EXPECT_DOUBLE_EQ(e->offset_s, 1797557686.5 - 1797557601.0);
    EXPECT_DOUBLE_EQ(e->uncertainty_s, 1.5);
    EXPECT_FALSE(clock_offset_of("http://b:1").has_value());

    // A header that does not parse keeps the estimate; a later one replaces it.
    clock_offset_record("http://a:1", "not a date", began, ended);
    EXPECT_DOUBLE_EQ(clock_offset_of("http://a:1")->offset_s, 85.5);
    clock_offset_record("http://a:1", "Fri, 18 Dec 2026 01:33:21 GMT", began, began);
    EXPECT_DOUBLE_EQ(clock_offset_of("http://a:1")->offset_s, 1.5);
    EXPECT_DOUBLE_EQ(clock_offset_of("http://a:1")->uncertainty_s, 0.5);
}

}  // namespace
