// Tests of the HMAC-SHA1 signature: RFC 2202 vectors and an independent HMAC over varied keys.
#include "devicecloud/vorla/auth_mac.h"

#include <gtest/gtest.h>

#include <string>

#include "devicecloud/vorla/b64.h"
#include "devicecloud/vorla/memory.h"
#include "tests/devicecloud/vorla/token_checks.h"
#include "tests/support/rfc2202_vectors.h"

namespace {

// Key and data are passed as C strings, so a NUL inside either would end it early. A null result
// becomes the text "<null>", which fails a comparison readably where building a string from a null
// pointer would be undefined.
std::string Sign(const std::string& ak, const std::string& sk, const std::string& data) {
    const Vorla_Mac mac{ak.c_str(), sk.c_str()};
    VorlaText text(Vorla_Mac_Sign(&mac, data.c_str()));
    return text ? std::string(text.get()) : std::string("<null>");
}

// Turns a hex digest into the text form a token carries. The raw digest may contain zero bytes, so
// its size is passed along with it.
std::string SignatureOf(const std::string& digest_hex) {
    const std::string digest = token_checks::FromHex(digest_hex);
    VorlaText encoded(Vorla_Memory_Encode(digest.data(), digest.size()));
    return encoded.get();
}

TEST(MacSign, MatchesRfc2202Vectors) {
    for (const auto& c : rfc2202::Vectors()) {
        // The digest check on the test's own HMAC makes the independent reference trustworthy.
        EXPECT_EQ(token_checks::HmacSha1(c.key, c.data), token_checks::FromHex(c.digest_hex));
        EXPECT_EQ(Sign("ak", c.key, c.data), "ak:" + SignatureOf(c.digest_hex)) << c.digest_hex;
    }
}

TEST(MacSign, SignatureIsAlways28CharactersEndingInPadding) {
    // The key lengths sit around the 64-byte block of SHA-1: a key of 64 bytes is used as it is,
    // one of 65 is hashed first. The empty key and bytes above 0x7f are covered too.
    const std::string keys[] = {"", "k", std::string(64, 'x'), std::string(65, 'y'),
                                "\xff\xfe secret/with+odd_chars"};
    const std::string datas[] = {"", "a", "eyJzY29wZSI6ImFiYyJ9", std::string(1000, 'z')};
    for (const auto& key : keys) {
        for (const auto& data : datas) {
            const auto parts = token_checks::Split(Sign("AK", key, data));
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[0], "AK");
            // A SHA-1 digest has 20 bytes: six groups of three and two bytes over, which makes
            // seven groups of four characters, 28 in all, with one "=" at the end.
            ASSERT_EQ(parts[1].size(), 28u);
            EXPECT_EQ(parts[1].back(), '=');
            std::string digest;
            ASSERT_TRUE(token_checks::DecodeUrlSafe(parts[1], &digest));
            EXPECT_EQ(digest, token_checks::HmacSha1(key, data))
                << "key of " << key.size() << " bytes, data of " << data.size();
        }
    }
}

// Either argument missing gives null from both functions, so callers have to check the result
// before using it.
TEST(MacSign, MissingArgumentsGiveNoText) {
    const Vorla_Mac mac{"ak", "sk"};
    EXPECT_EQ(Vorla_Mac_Sign(nullptr, "data"), nullptr);
    EXPECT_EQ(Vorla_Mac_Sign(&mac, nullptr), nullptr);
    EXPECT_EQ(Vorla_Mac_SignToken(nullptr, "{}"), nullptr);
    EXPECT_EQ(Vorla_Mac_SignToken(&mac, nullptr), nullptr);
}

TEST(MacSignToken, SignsTheEncodedPolicyNotTheJson) {
    const Vorla_Mac mac{"ak", "sk"};
    VorlaText token(Vorla_Mac_SignToken(&mac, "{\"scope\":\"abc\"}"));
    ASSERT_NE(token, nullptr);
    // The token has three parts: access key, signature, encoded policy. The 15 bytes of JSON
    // encode to 20 characters without padding, and the signature is checked over those 20
    // characters, as they are what the receiver gets.
    const auto parts = token_checks::Split(token.get());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], "eyJzY29wZSI6ImFiYyJ9");
    std::string digest;
    ASSERT_TRUE(token_checks::DecodeUrlSafe(parts[1], &digest));
    EXPECT_EQ(digest, token_checks::HmacSha1("sk", parts[2]));
}

}  // namespace
