// Tests of the base64 encoder and the session and channel identifiers built on it.
#include "common/vbase64.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace {

// The encoder's output is compared with fixed texts, first for raw bytes and then for the
// identifiers. Encode passes the string's size along with its data, so zero bytes count as input
// and do not end it. A number's identifier is the base64 of its decimal text without padding; a
// string's is the base64 of its bytes with padding.
std::string Encode(const std::string& bytes) {
    return vbase64::bs64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
}

TEST(Bs64Encode, MatchesRfc4648Vectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.in), c.out) << "input \"" << c.in << "\"";
    }
}

TEST(Bs64Encode, UsesPlusAndSlashAndTakesBytesAsUnsigned) {
    // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60, which
    // are "+", "/" and "8".
    EXPECT_EQ(Encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(Encode("\xff\xfe\xfd"), "//79");
    // The length is given because a string built from the bare literal would stop at the first
    // zero byte and be empty.
    EXPECT_EQ(Encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Bs64Encode, NothingToEncodeGivesEmptyText) {
    const unsigned char bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(vbase64::bs64_encode(bytes, 0), "");
    EXPECT_EQ(vbase64::bs64_encode(bytes, -1), "");
    EXPECT_EQ(vbase64::bs64_encode(nullptr, 3), "");
}

TEST(SessionId, NumberFormDropsPaddingTextFormKeepsIt) {
    EXPECT_EQ(vbase64::getSessionId(int64_t{1700000000000}), "MTcwMDAwMDAwMDAwMA");
    EXPECT_EQ(vbase64::getSessionId(int64_t{0}), "MA");
    EXPECT_EQ(vbase64::getSessionId(int64_t{123}), "MTIz");
    EXPECT_EQ(vbase64::getSessionId(int64_t{-5}), "LTU");
    // INT64_MIN has no positive counterpart in 64 bits, so code that negates before printing the
    // digits would overflow here.
    EXPECT_EQ(vbase64::getSessionId(INT64_MIN), "LTkyMjMzNzIwMzY4NTQ3NzU4MDg");

    EXPECT_EQ(vbase64::getSessionId(std::string("1")), "MQ==");
    EXPECT_EQ(vbase64::getSessionId(std::string("12")), "MTI=");
    EXPECT_EQ(vbase64::getSessionId(std::string("123")), "MTIz");
    EXPECT_EQ(vbase64::getSessionId(std::string()), "");
    // Arbitrary channel index bytes are encoded as they are, "+" and "/" included.
    EXPECT_EQ(vbase64::getSessionId(std::string("\xfb\xff")), "+/8=");
}

TEST(SessionId, NonNegativeNumbersGiveOnlyLettersAndDigits) {
    // The digits are the bytes 0x30 to 0x39, whose 6-bit groups reach 57 at most, below 62 and 63
    // where "+" and "/" stand. The values cover all three remainders of the text length by 3, and
    // with them each padding case.
    const int64_t values[] = {
        0, 1, 9, 10, 99, 999, 1700000000000, 1700000000001, 9999999999999, INT64_MAX};
    for (int64_t v : values) {
        const std::string id = vbase64::getSessionId(v);
        EXPECT_FALSE(id.empty()) << v;
        for (char ch : id) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << v << " gave " << id;
        }
    }
}

}  // namespace
