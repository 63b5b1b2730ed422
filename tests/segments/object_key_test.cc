// Tests of the segment object key and the upload metadata pairs.
#include "segments/object_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "segments/segment_metadata.h"

namespace {

constexpr int64_t T0 = 1700000000000;

TEST(ObjectKey, NamesApplicationChannelTimesAndSession) {
    const struct {
        const char* appid;
        const char* channel_index;
        int64_t start, end, session_start;
        const char* key;
    } cases[] = {
        {"X1", "1", T0, T0 + 60000, T0,
         "corvane/v1/X1-MQ==/ts/1700000000000-1700000060000-MTcwMDAwMDAwMDAwMA.ts"},
        {"X1", "1", T0 + 60000, T0 + 120000, T0,
         "corvane/v1/X1-MQ==/ts/1700000060000-1700000120000-MTcwMDAwMDAwMDAwMA.ts"},
        {"X1", "1", 1, 2, 1, "corvane/v1/X1-MQ==/ts/1-2-MQ.ts"},
        // a channel index whose base64 holds "/" adds a level; nothing is escaped
        {"A", "\xff\xfe\xfd", 1, 2, 1, "corvane/v1/A-//79/ts/1-2-MQ.ts"},
        // times are written unsigned; the session id keeps its sign
        {"A", "", -1, 0, -5, "corvane/v1/A-/ts/18446744073709551615-0-LTU.ts"},
    };
    for (const auto& c : cases) {
        std::string key;
        ASSERT_TRUE(
            make_object_key(c.appid, c.channel_index, c.start, c.end, c.session_start, &key));
        EXPECT_EQ(key, c.key);
    }
}

TEST(ObjectKey, RefusesAKeyLongerThan1023CharactersInsteadOfCuttingIt) {
    std::string shortest;
    ASSERT_TRUE(make_object_key("", "1", 1, 2, 1, &shortest));
    const size_t fixed = shortest.size();  // everything but the application id
    std::string key = "untouched";
    ASSERT_TRUE(make_object_key(std::string(kMaxObjectKeyLength - fixed, 'a'), "1", 1, 2, 1, &key));
    EXPECT_EQ(key.size(), kMaxObjectKeyLength);
    key = "untouched";
    EXPECT_FALSE(
        make_object_key(std::string(kMaxObjectKeyLength - fixed + 1, 'a'), "1", 1, 2, 1, &key));
    EXPECT_EQ(key, "untouched");
}

TEST(SegmentMetadata, CarriesFourPairsInOrder) {
    segment_metadata m(-60000);
    const char** p = m.params();
    ASSERT_EQ(segment_metadata::kCount, 8);
    EXPECT_STREQ(p[0], "o");
    EXPECT_STREQ(p[2], "d");
    EXPECT_STREQ(p[3], "-60000");
    EXPECT_STREQ(p[4], "s");
    EXPECT_STREQ(p[5], "123");
    EXPECT_STREQ(p[6], "c");
    EXPECT_STREQ(p[7], "1");
    const std::string o = p[1];
    EXPECT_EQ(o.size(), 20u);
    EXPECT_EQ(o.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << o;
}

}  // namespace
