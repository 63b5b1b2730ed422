// Tests of the storage SDK's URL-safe base64 encoder and its heap-text wrappers.
#include "devicecloud/vorla/urlsafe_b64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devicecloud/vorla/b64.h"
#include "devicecloud/vorla/memory.h"

namespace {

std::string EncodeToText(const std::string& bytes) {
    VorlaText text(Vorla_Memory_Encode(bytes.data(), bytes.size()));
    return text ? std::string(text.get()) : std::string("<null>");
}

TEST(UrlSafeBase64, MatchesRfc4648VectorsWithPaddingKept) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The two characters where base64url differs from base64: 62 is "-", 63 is "_".
        {"\xfb\xff", "-_8="},
        {"\xff\xfe\xfd", "__79"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeToText(c.in), c.out) << "input of " << c.in.size() << " bytes";
        char buf[16] = {};
        const size_t needed = urlsafe_b64_encode(c.in.data(), c.in.size(), nullptr, 0);
        EXPECT_EQ(needed, std::string(c.out).size());
        EXPECT_EQ(urlsafe_b64_encode(c.in.data(), c.in.size(), buf, sizeof buf), needed);
        EXPECT_EQ(std::string(buf, needed), c.out);
    }
}

TEST(UrlSafeBase64, ShortDestinationGetsNothing) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(urlsafe_b64_encode("foob", 4, buf, 7), 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), "########");
    EXPECT_EQ(urlsafe_b64_encode("foob", 4, buf, 8), 8u);
    EXPECT_EQ(std::string(buf, sizeof buf), "Zm9vYg==");
}

TEST(UrlSafeBase64, StringEncodeStopsAtTheNul) {
    VorlaText text(Vorla_String_Encode("fooba"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "Zm9vYmE=");
    EXPECT_EQ(Vorla_String_Encode(nullptr), nullptr);
    EXPECT_EQ(Vorla_Memory_Encode(nullptr, 3), nullptr);
}

}  // namespace
