// The upload's small parts on their own: the random draw, the field writer's limits and the
// release of the result record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "devicecloud/corv_upload.h"
#include "devicecloud/corv_upload_form.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(CorvUploadRandom, WritesAtMostRoomLessOneCharacters) {
    struct Case {
        int len, n, written;
    };
    for (const Case& c : {Case{17, 16, 16}, Case{5, 16, 4}, Case{1, 5, 0}, Case{17, 0, 0},
                          Case{17, -3, 0}, Case{64, 40, 40}}) {
        SCOPED_TRACE(testing::Message() << c.len << "/" << c.n);
        char buf[80];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(get_fix_random_str(buf, c.len, c.n), c.written);
        EXPECT_EQ(std::strlen(buf), static_cast<size_t>(c.written));
        EXPECT_EQ(buf[c.len], 'X');  // nothing past the room
    }
    EXPECT_EQ(get_fix_random_str(nullptr, 17, 16), 0);
}

// The characters come from the system's generator: never "a", every other character of the
// table, and nothing to foresee from the clock (the second's seed of the standard library's
// generator does not give them, and two draws within one second differ).
TEST(CorvUploadRandom, DrawsUnforeseeablyFromSixtyOneCharacters) {
    const std::string table = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char first[4001], second[4001];
    const time_t before = std::time(nullptr);
    ASSERT_EQ(get_fix_random_str(first, sizeof first, 4000), 4000);
    ASSERT_EQ(get_fix_random_str(second, sizeof second, 4000), 4000);
    EXPECT_STRNE(first, second);
    for (time_t t = before - 1; t <= std::time(nullptr) + 1; ++t) {
        std::srand(static_cast<unsigned>(t));
        std::string seeded;
        for (int i = 0; i < 16; ++i) {
            seeded += table[1 + ((61 * int64_t{std::rand()}) >> 31)];
        }
        EXPECT_NE(std::string(first, 16), seeded) << "drawn from the seed of second " << t;
    }
    const std::string drawn = first;
    EXPECT_EQ(drawn.find('a'), std::string::npos);
    for (char c : table.substr(1)) {
        EXPECT_NE(drawn.find(c), std::string::npos) << c << " never drawn";
    }
}

TEST(CorvUploadForm, FieldWriterCountsWhatItWrites) {
    char area[256];
    int total = 5;
    std::string b(40, 'B');
    char* end = vr_addformfield(area, b.c_str(), 40, "name", "val", 3, "t/x", &total);
    std::string got(area, static_cast<size_t>(end - area));
    EXPECT_EQ(got, b + "\r\nContent-Disposition: form-data; name=\"name\"\r\nContent-Type: t/x"
                       "\r\n\r\nval\r\n--");
    EXPECT_EQ(total, 5 + 89 + 4 + 3 + 16 + 3);
    EXPECT_EQ(form_field_size(4, 3, "t/x"), 89 + 4 + 3 + 16 + 3);
}

TEST(CorvPutretRelease, IsSafeOnEmptyRecordsAndTwice) {
    CorvPutret r{};
    CorvFreePutret(&r);
    CorvFreePutret(nullptr);
    r.body = static_cast<char*>(std::malloc(4));
    CorvFreePutret(&r);
    EXPECT_EQ(r.body, nullptr);
    CorvFreePutret(&r);
}

}  // namespace
