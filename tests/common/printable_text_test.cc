// printable_text: control bytes escaped so a name or an answer prints as one line; every other
// byte kept.
#include "common/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EscapesControlBytesAndBackslashOnly) {
    struct test_case {
        std::string in, out;
    };
    const test_case cases[] = {
        {"1700000000000_1700000060000_K1.ts", "1700000000000_1700000060000_K1.ts"},
        {"1_2_K.ts\nupload ts ret:0 key:x", "1_2_K.ts\\nupload ts ret:0 key:x"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"not utf8 \xff\xfe\x80 and caf\xc3\xa9", "not utf8 \xff\xfe\x80 and caf\xc3\xa9"},
        {"", ""},
    };
    for (const test_case& c : cases) {
        EXPECT_EQ(printable_text(c.in), c.out);
        EXPECT_EQ(printable_text(c.in).find('\n'), std::string::npos);
    }
}

}  // namespace
