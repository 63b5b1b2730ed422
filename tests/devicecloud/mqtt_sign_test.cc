// Tests of the MQTT credentials: the username's form and length, the password against an HMAC
// computed independently with OpenSSL, and that refused calls write nothing.
#include "devicecloud/mqtt_sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>

namespace {

// Standard base64 of HMAC-SHA1(key, data), computed with OpenSSL.
std::string ReferencePassword(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digestLen);
    // Twenty bytes become 28 characters: six groups of three give 24, and the last two bytes give
    // three characters and one '='. EVP_EncodeBlock also writes a NUL, so 29 of the 64 bytes in
    // text are used.
    EXPECT_EQ(digestLen, 20u);
    unsigned char text[64] = {};
    const int textLen = EVP_EncodeBlock(text, digest, static_cast<int>(digestLen));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(textLen));
}

// Key lengths run from 1 to 219. The last gives a username of 36 + 219 = 255 characters, the
// longest accepted; 220 is refused in a later test.
TEST(MqttUsernameTest, HoldsKeyAndTimeWithoutATrailingNul) {
    for (const std::string& ak :
         {std::string("k"), std::string("device-ak-0123456789"), std::string(219, 'q')}) {
        SCOPED_TRACE(ak.size());
        char out[kMqttUsernameRoom];
        // The filler makes any byte written past the reported length visible, which a zeroed
        // buffer would not do for a NUL.
        std::memset(out, '#', sizeof out);
        int len = -1;
        // The clock is read on both sides of the call, so the stamp can be checked as a range and
        // a second that ticks over during the call does no harm.
        const long before = static_cast<long>(std::time(nullptr));
        ASSERT_EQ(GetMqttUsernameSign(out, &len, ak.c_str()), 0);
        const long after = static_cast<long>(std::time(nullptr));
        ASSERT_GE(before, 1000000000L);  // ten digits until the year 2286
        // The fixed part is 36 characters: "dak=" is 4, "&timestamp=" 11, the ten digits 10 and
        // "&version=v1" 11.
        EXPECT_EQ(len, 36 + static_cast<int>(ak.size()));
        EXPECT_EQ(out[len], '#');  // no NUL written after the username

        // The length has to be given here: with no NUL in the output, reading it as a C string
        // would run on into the filler.
        const std::string username(out, static_cast<size_t>(len));
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(username, m, std::regex("dak=(.*)&timestamp=([0-9]{10})&version=v1")))
            << username;
        EXPECT_EQ(m[1].str(), ak);
        const long stamp = std::stol(m[2].str());
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

// The room passed is the exact length, 36 + 10 = 46, with no spare byte for a NUL. The array
// itself is larger, so that the byte after the username can be looked at.
TEST(MqttUsernameTest, ExactRoomIsEnough) {
    const std::string ak = "exact-room";
    char out[64];
    std::memset(out, '#', sizeof out);
    int len = 0;
    ASSERT_EQ(GetMqttUsernameSign(out, 36 + static_cast<int>(ak.size()), &len, ak.c_str()), 0);
    EXPECT_EQ(len, 46);
    EXPECT_EQ(out[46], '#');
}

TEST(MqttUsernameTest, RefusedCallLeavesOutputAndLengthUnchanged) {
    const std::string tooLong(220, 'q');  // 256 characters: would be cut, so refused
    // For the row one short, the key "short" has 5 characters and needs 41 bytes, but only 40 are
    // offered.
    const struct {
        const char* name;
        const char* ak;
        int cap;
    } rejects[] = {
        {"no access key", nullptr, kMqttUsernameRoom},
        {"empty access key", "", kMqttUsernameRoom},
        {"username above 255 characters", tooLong.c_str(), kMqttUsernameRoom},
        {"room one short", "short", 36 + 5 - 1},
        {"no room", "short", 0},
    };
    for (const auto& c : rejects) {
        SCOPED_TRACE(c.name);
        char out[kMqttUsernameRoom];
        std::memset(out, '#', sizeof out);
        // A length is never negative, so -77 can only still be there if the call did not store
        // one.
        int len = -77;
        EXPECT_EQ(GetMqttUsernameSign(out, c.cap, &len, c.ak), -1);
        EXPECT_EQ(len, -77);
        // The whole array is compared, not just its start, so a partly formed username would show
        // as well.
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    }
    char out[kMqttUsernameRoom];
    // Stands outside the table because the loop always passes a valid length pointer.
    EXPECT_EQ(GetMqttUsernameSign(out, kMqttUsernameRoom, nullptr, "ak"), -1);
}

// Usernames go in by pointer and length, so the row with a NUL inside must be signed over all 10
// bytes and not just the first 3.
TEST(MqttPasswordTest, IsStandardBase64OfTheHmacSha1OfTheUsername) {
    const struct {
        std::string username;
        std::string key;
    } cases[] = {
        {"dak=device-ak-0123456789&timestamp=1700000000&version=v1", "device-secret-key"},
        {"The quick brown fox jumps over the lazy dog", "key"},
        {"u", std::string(100, 'K')},  // a key longer than SHA-1's block is hashed first
        {std::string("nul\0inside", 10), "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        // Three bytes beyond the stated room act as a guard; the first of them is checked below
        // for an overrun.
        char out[kMqttPasswordRoom + 3];
        std::memset(out, '#', sizeof out);
        int len = -1;
        ASSERT_EQ(GetMqttPasswordSign(c.username.data(), static_cast<int>(c.username.size()), out,
                                      &len, c.key.c_str()),
                  0);
        EXPECT_EQ(len, kMqttPasswordLen);
        // Unlike the username, the password does end with a NUL, which is why it can be read back
        // as a C string below.
        EXPECT_EQ(out[kMqttPasswordLen], '\0');
        EXPECT_EQ(out[kMqttPasswordRoom], '#');
        EXPECT_EQ(std::string(out), ReferencePassword(c.key, c.username));
    }
    // A published HMAC-SHA1 value, as a check on the reference itself.
    EXPECT_EQ(ReferencePassword("key", "The quick brown fox jumps over the lazy dog"),
              "3nybhbi3iqa8ino29wqQcBydtNk=");
}

// The username has no NUL of its own, so the signer must stop at the given length. Reading on to
// the NUL would sign "TRAILING" too and give another password.
TEST(MqttPasswordTest, OnlyUsernameLengthBytesAreSigned) {
    const std::string username = "dak=ak&timestamp=1700000000&version=v1";
    char out[kMqttPasswordRoom];
    int len = 0;
    ASSERT_EQ(GetMqttPasswordSign((username + "TRAILING").c_str(),
                                  static_cast<int>(username.size()), out, &len, "sk"),
              0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), ReferencePassword("sk", username));
}

TEST(MqttPasswordTest, RefusedCallLeavesOutputAndLengthUnchanged) {
    const char username[] = "dak=ak&timestamp=1700000000&version=v1";
    // sizeof counts the literal's NUL, which is not part of the username; without the -1 it would
    // be signed too.
    const int ulen = static_cast<int>(sizeof username - 1);
    // Each row spoils one argument and keeps the others valid, so a refusal can be put down to
    // that argument alone.
    const struct {
        const char* name;
        const char* username;
        int usernameLen;
        int cap;
        const char* key;
    } rejects[] = {
        {"no secret key", username, ulen, kMqttPasswordRoom, nullptr},
        {"empty secret key", username, ulen, kMqttPasswordRoom, ""},
        {"no username", nullptr, ulen, kMqttPasswordRoom, "sk"},
        {"no username bytes", username, 0, kMqttPasswordRoom, "sk"},
        {"negative length", username, -1, kMqttPasswordRoom, "sk"},
        {"room for the characters but not the NUL", username, ulen, kMqttPasswordLen, "sk"},
    };
    for (const auto& c : rejects) {
        SCOPED_TRACE(c.name);
        // The array is larger than any room passed, so the comparison below also catches a write
        // beyond it.
        char out[kMqttPasswordRoom + 8];
        std::memset(out, '#', sizeof out);
        int len = -77;
        EXPECT_EQ(GetMqttPasswordSign(c.username, c.usernameLen, out, c.cap, &len, c.key), -1);
        EXPECT_EQ(len, -77);
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    }
}

// Chains the two calls as a client would: the username's reported length goes straight into the
// password call, since the buffer has no NUL to mark its end. The reference is computed over the
// same bytes, time stamp included, so the test does not depend on the clock.
TEST(MqttCredentialsTest, PasswordSignsTheUsernameAsFormed) {
    char username[kMqttUsernameRoom];
    int usernameLen = 0;
    ASSERT_EQ(GetMqttUsernameSign(username, &usernameLen, "device-ak"), 0);
    char password[kMqttPasswordRoom];
    int passwordLen = 0;
    ASSERT_EQ(GetMqttPasswordSign(username, usernameLen, password, &passwordLen, "device-sk"), 0);
    EXPECT_EQ(std::string(password),
              ReferencePassword("device-sk", std::string(username, usernameLen)));
}

}  // namespace
