// Tests of the segment candidate rule and of file-name parsing.
#include "segments/segment_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SegmentCandidate, TakesNamesWithTsThatDoNotStartWithADot) {
    const struct {
        const char* name;
        bool candidate;
    } cases[] = {
        {"1700000000000_1700000060000_K.ts", true},
        {"1_2_K.ts.part", true},
        {"1_2.ts", true},      // a candidate that then fails to parse
        {"x.tsv", true},       // ".ts" anywhere
        {"notes.txt", false},  // no ".ts"
        {"1_2_K.TS", false},   // the test is case-sensitive
        {".hidden_1_2_K.ts", false},
        {".", false},
        {"..", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_segment_candidate(c.name), c.candidate) << c.name;
    }
}

TEST(SegmentName, ParsesTimesAndDeviceKeyLikeStrtol) {
    const struct {
        const char* name;
        int64_t start;
        int64_t end;
        const char* key;
    } cases[] = {
        {"1700000000000_1700000060000_K.ts", 1700000000000, 1700000060000, "K"},
        {"1_2_K.ts.part", 1, 2, "K"},  // key ends at the first dot
        {"1_2_a_b.ts", 1, 2, "a_b"},   // only the first two underscores split
        {"1_2_.ts", 1, 2, ""},         // empty key
        {" 12_-5_K.ts", 12, -5, "K"},  // leading blank and sign; end before start
        {"+7_ 8x_K.ts", 7, 8, "K"},    // reading stops at the first non-digit
        {"abc__K.ts", 0, 0, "K"},      // no digits and empty fields read as 0
        {"1.5_2_K.ts", 1, 2, "K.ts"},  // dot before the key: key runs to the end
        {"99999999999999999999_-99999999999999999999_K.ts", kMax, kMin, "K"},  // saturate
    };
    for (const auto& c : cases) {
        segment_name seg;
        ASSERT_TRUE(parse_segment_name(c.name, &seg)) << c.name;
        EXPECT_EQ(seg.start, c.start) << c.name;
        EXPECT_EQ(seg.end, c.end) << c.name;
        EXPECT_EQ(seg.device_key, c.key) << c.name;
    }
}

TEST(SegmentName, RejectsNamesWithoutTwoUnderscoresOrADot) {
    for (const char* name : {"1_2.ts", "12.ts", "1_2_K", "", "_"}) {
        segment_name seg;
        seg.start = 7;
        seg.end = 8;
        seg.device_key = "untouched";
        EXPECT_FALSE(parse_segment_name(name, &seg)) << name;
        EXPECT_EQ(seg.start, 7) << name;
        EXPECT_EQ(seg.end, 8) << name;
        EXPECT_EQ(seg.device_key, "untouched") << name;
    }
}

}  // namespace
