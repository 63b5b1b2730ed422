// The quiet-time rule of segment_skip: a modification time within the quiet time is a
// writer's, one more than the quiet time plus 60 s ahead of the clock is a wrong clock's (the
// file is then taken as finished), and no value of either overflows.
#include "segments/segment_skip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <limits>

namespace {

TEST(SegmentSkip, AModificationTimeFarAheadOfTheClockIsAWrongClocksNotAWriters) {
    constexpr int64_t kNow = 1700000000;
    struct test_case {
        const char* what;
        int64_t mtime;
        int quiet;
        bool future;
    };
    const test_case cases[] = {
        {"now", kNow, 2, false},
        {"quiet time plus 60 s ahead", kNow + 62, 2, false},
        {"one second more", kNow + 63, 2, true},
        {"an hour ahead", kNow + 3600, 2, true},
        {"the largest time", std::numeric_limits<int64_t>::max(), 86400, true},
        {"the smallest time", std::numeric_limits<int64_t>::min(), 86400, false},
        {"a long quiet time", kNow + 86400 + 60, 86400, false},
    };
    for (const test_case& c : cases) {
        struct stat st {};
        st.st_mode = S_IFREG | 0644;
        st.st_mtim.tv_sec = static_cast<time_t>(c.mtime);
        EXPECT_EQ(modified_in_future(st, c.quiet, kNow), c.future) << c.what;
    }
    // Against the real clock: an hour ahead is no writer's, a second ahead still is.
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_mtim.tv_sec = std::time(nullptr) + 3600;
    EXPECT_EQ(why_segment_skipped_by_metadata(st, 2), segment_skip::none);
    st.st_mtim.tv_sec = std::time(nullptr) + 1;
    EXPECT_EQ(why_segment_skipped_by_metadata(st, 2), segment_skip::still_being_written);
}

}  // namespace
