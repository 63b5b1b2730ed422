// Tests of the session bookkeeping: the four cases, the thresholds with their equality, and
// the deferred commit that keeps a retried file's booking unchanged.
#include "reports/session_booking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int64_t T0 = 1700000000000;

TEST(SessionBooking, ConsecutiveSegmentsContinueOneSession) {
    session_map sessions;
    const session_booking a = plan_booking(sessions, "K", T0, T0 + 60000, true);
    EXPECT_EQ(a.kind, booking_case::first);
    commit_booking(&sessions, "K", a);
    const session_booking b = plan_booking(sessions, "K", T0 + 60000, T0 + 120000, true);
    EXPECT_EQ(b.kind, booking_case::continued);
    EXPECT_EQ(b.entry.start, T0);
    EXPECT_EQ(b.entry.end, T0 + 60000);  // the opening segment's end is kept
    EXPECT_EQ(b.entry.duration, 120000);
}

// One stored session {T0, T0 + 60000, stored duration}; then a segment of 1000 ms starting
// at the given offset from the stored end.
TEST(SessionBooking, ThresholdsIncludeEqualityAndTheFlagDecidesRotateOrHold) {
    const struct {
        const char* what;
        int64_t stored_duration;
        int64_t start_before_end;  // stored end minus the new start
        bool last_report_ok;
        booking_case kind;
    } cases[] = {
        {"gap 4999 continues", 60000, 4999, true, booking_case::continued},
        {"gap 5000 rotates", 60000, 5000, true, booking_case::rotate},
        {"gap 5000 held while reports fail", 60000, 5000, false, booking_case::hold},
        {"start after end continues", 60000, -3600000, true, booking_case::continued},
        {"duration 599999 continues", 599999, 0, true, booking_case::continued},
        {"duration 600000 rotates", 600000, 0, true, booking_case::rotate},
        {"duration 600000 held while reports fail", 600000, 0, false, booking_case::hold},
        {"continue ignores the flag", 60000, 0, false, booking_case::continued},
    };
    for (const auto& c : cases) {
        session_map sessions{{"K", {T0, T0 + 60000, c.stored_duration}}};
        const int64_t s = T0 + 60000 - c.start_before_end;
        const session_booking b = plan_booking(sessions, "K", s, s + 1000, c.last_report_ok);
        EXPECT_EQ(b.kind, c.kind) << c.what;
        if (c.kind == booking_case::rotate) {
            EXPECT_EQ(b.entry.start, s) << c.what;
            EXPECT_EQ(b.entry.end, s + 1000) << c.what;
            EXPECT_EQ(b.entry.duration, 1000) << c.what;
        } else {
            EXPECT_EQ(b.entry.start, T0) << c.what;
            EXPECT_EQ(b.entry.end, T0 + 60000) << c.what;
            EXPECT_EQ(b.entry.duration, c.stored_duration + 1000) << c.what;
        }
        EXPECT_EQ(sessions.at("K").duration, c.stored_duration) << c.what << ": planning wrote";
        // A booking may go ahead of the last report exactly when that report cannot change it.
        const bool flag_matters = plan_booking(sessions, "K", s, s + 1000, true).kind !=
                                  plan_booking(sessions, "K", s, s + 1000, false).kind;
        EXPECT_EQ(booking_reads_report_flag(sessions, "K", s), flag_matters) << c.what;
    }
}

TEST(SessionBooking, SessionsAreKeptPerChannel) {
    session_map sessions{{"A", {T0, T0 + 60000, 60000}}};
    const session_booking b = plan_booking(sessions, "B", T0 + 60000, T0 + 120000, true);
    EXPECT_EQ(b.kind, booking_case::first);
    EXPECT_FALSE(booking_reads_report_flag(sessions, "B", T0 + 60000));
    EXPECT_EQ(b.entry.start, T0 + 60000);
}

TEST(SessionBooking, RetriedFileBooksAsOnItsFirstTryUntilCommitted) {
    session_map sessions{{"K", {T0, T0 + 60000, 60000}}};
    const session_booking first_try = plan_booking(sessions, "K", T0 + 60000, T0 + 120000, true);
    // The upload failed: nothing committed, so the retry plans the same booking.
    const session_booking retry = plan_booking(sessions, "K", T0 + 60000, T0 + 120000, true);
    EXPECT_EQ(retry.kind, first_try.kind);
    EXPECT_EQ(retry.entry.start, first_try.entry.start);
    EXPECT_EQ(retry.entry.duration, 120000);
    commit_booking(&sessions, "K", retry);
    EXPECT_EQ(sessions.at("K").duration, 120000);
}

TEST(SessionBooking, ExtremeTimesSaturateInsteadOfOverflowing) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(segment_duration(kMin, kMax), kMax);
    EXPECT_EQ(segment_duration(kMax, kMin), kMin);
    EXPECT_EQ(segment_duration(5, 2), -3);

    session_map sessions{{"K", {0, kMax, kMax - 1}}};
    // stored end minus kMin overflows: far more than 4999, so no continue.
    EXPECT_EQ(plan_booking(sessions, "K", kMin, 0, true).kind, booking_case::rotate);
    const session_booking held = plan_booking(sessions, "K", kMin, kMax, false);
    EXPECT_EQ(held.kind, booking_case::hold);
    EXPECT_EQ(held.entry.duration, kMax);
}

}  // namespace
