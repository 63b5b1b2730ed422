// Tests of the keyed digest and the device request signature: HMAC-SHA1 vectors, the exact
// string to sign, and the 28-character signature checked against an independent HMAC.
#include "devicecloud/request_sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "devicecloud/corv_security.h"
#include "tests/devicecloud/device_signature_reference.h"
#include "tests/support/rfc2202_vectors.h"

namespace {

std::string Hex(const char* bytes, int n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        // Where char is signed, a byte such as 0xEE would be -18 and its shift a negative index
        // into kDigits. As unsigned char it is 238, which gives 14 and 14, "ee".
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Digests are raw bytes that may include zero, so they are compared as lower-case hex over the
// reported length and not as C strings.
TEST(HmacSha1, MatchesRfc2202Vectors) {
    for (const auto& c : rfc2202::Vectors()) {
        char out[20] = {};
        int outLen = 0;
        ASSERT_EQ(HmacSha1(c.key.data(), static_cast<int>(c.key.size()), c.data.data(),
                           static_cast<int>(c.data.size()), out, &outLen),
                  0)
            << c.data;
        EXPECT_EQ(outLen, 20);
        EXPECT_EQ(Hex(out, outLen), c.digest_hex) << c.data;
    }
}

TEST(HmacSha1, RefusesBadArgumentsWithItsCode) {
    char out[20];
    int outLen = 0;
    EXPECT_EQ(HmacSha1("k", -1, "d", 1, out, &outLen), -2500);
    EXPECT_EQ(HmacSha1("k", 1, "d", -1, out, &outLen), -2500);
    EXPECT_EQ(HmacSha1("k", 1, "d", 1, nullptr, &outLen), -2500);
    // A null key is refused here because its length claims 4 bytes; with length 0, as below, there
    // is nothing to read and the call succeeds.
    EXPECT_EQ(HmacSha1(nullptr, 4, "d", 1, out, &outLen), -2500);
    // An empty key is a valid HMAC key.
    EXPECT_EQ(HmacSha1(nullptr, 0, "d", 1, out, &outLen), 0);
}

TEST(StringToSign, BuildsTheLinesByteForByte) {
    // Expected strings are written out in full, since one byte of difference changes the whole
    // signature. The last one needs its explicit length: 16 bytes up to the blank line plus 3 of
    // body make 19, while a plain literal would stop at the NUL after 17.
    const struct {
        const char* method;
        const char* url;
        const char* contentType;
        std::string body;
        std::string expected;
    } cases[] = {
        // The worked example: 79 bytes.
        {"POST", "http://192.0.2.1/v1/device/segments?x=1", "application/json", "{}",
         "POST /v1/device/segments?x=1\nHost: 192.0.2.1\nContent-Type: application/json\n\n{}"},
        // No content type: no Content-Type line.
        {"POST", "http://192.0.2.1/a", nullptr, "xy", "POST /a\nHost: 192.0.2.1\n\nxy"},
        // No body: ends with the two line feeds.
        {"GET", "http://192.0.2.1/a", "text/plain", "",
         "GET /a\nHost: 192.0.2.1\nContent-Type: text/plain\n\n"},
        // Port in the Host line, query in the path.
        {"POST", "http://192.0.2.1:8080/p/q?a=1&b=2", nullptr, "",
         "POST /p/q?a=1&b=2\nHost: 192.0.2.1:8080\n\n"},
        // https: the host starts after "https://".
        {"POST", "https://example.test:443/x", nullptr, "", "POST /x\nHost: example.test:443\n\n"},
        // Body bytes are taken as given, NUL included.
        {"POST", "http://h/", nullptr, std::string("a\0b", 3),
         std::string("POST /\nHost: h\n\na\0b", 19)},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(corvBuildStringToSign(c.method, c.url, c.contentType, c.body.data(),
                                        static_cast<int>(c.body.size()), &out),
                  0)
            << c.url;
        EXPECT_EQ(out, c.expected) << c.url;
    }
    std::string example;
    corvBuildStringToSign("POST", "http://192.0.2.1/v1/device/segments?x=1", "application/json",
                          "{}", 2, &example);
    EXPECT_EQ(example.size(), 79u);
}

TEST(StringToSign, RefusesUrlsWithoutPathOrTooLong) {
    // The part before the filler is 17 characters, so 175 more make 192, the shortest length
    // refused here. The call at the end of the test takes 191 of them and must succeed, which pins
    // the limit from both sides.
    const std::string longUrl = "http://192.0.2.1/" + std::string(175, 'a');  // 192 characters
    // Two codes are told apart: -2100 when no path follows a host, -2110 when the URL is too long.
    const struct {
        const char* url;
        int code;
    } rejects[] = {
        {"http://192.0.2.1", -2100}, {"https://", -2100}, {"http:/", -2100}, {"", -2100},
        {longUrl.c_str(), -2110},
    };
    for (const auto& r : rejects) {
        // A refused call must not clear or half fill the string, so it starts with text that would
        // show either.
        std::string out = "untouched";
        EXPECT_EQ(corvBuildStringToSign("POST", r.url, nullptr, "", 0, &out), r.code) << r.url;
        EXPECT_EQ(out, "untouched") << r.url;
    }
    std::string out;
    EXPECT_EQ(corvBuildStringToSign("POST", longUrl.substr(0, 191).c_str(), nullptr, "", 0, &out),
              0);
}

TEST(GetHttpRequestSign, WritesBase64OfTheHmacOfTheStringToSign) {
    const struct {
        const char* key;
        const char* url;
        const char* contentType;
        const char* body;
    } cases[] = {
        {"secret", "http://192.0.2.1/v1/device/segments?x=1", "application/json", "{}"},
        // Its digest begins with a zero byte; the signature still covers all 20 bytes.
        {"zero-byte-key", "http://127.0.0.1/v1/device/segments", "application/json", "9"},
        {"", "http://[::1]:9/x", nullptr, ""},
    };
    for (const auto& c : cases) {
        // The string to sign comes from the code under test, whose exact bytes the StringToSign
        // tests pin; what is checked here independently is the HMAC and its base64 form.
        std::string toSign;
        ASSERT_EQ(corvBuildStringToSign("POST", c.url, c.contentType, c.body,
                                        static_cast<int>(std::strlen(c.body)), &toSign),
                  0);
        // Two bytes more than the 28 of the signature, filled with a mark, so that a NUL or any
        // other byte written after it is noticed.
        char out[30];
        std::memset(out, '#', sizeof out);
        int outLen = 30;
        testing::internal::CaptureStdout();
        const int ret = GetHttpRequestSign(c.key, static_cast<int>(std::strlen(c.key)), "POST",
                                           c.url, c.contentType, c.body,
                                           static_cast<int>(std::strlen(c.body)), out, &outLen);
        // Capture is ended before the assertions: a failing ASSERT leaves the test at once, and
        // standard output would otherwise stay captured.
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ret, 0) << c.url;
        ASSERT_EQ(outLen, 28);
        const std::string signature(out, 28);
        EXPECT_EQ(signature, ReferenceSignature(c.key, toSign)) << c.url;
        // Twenty bytes leave a last group of two, so the base64 form ends in one '='.
        EXPECT_EQ(signature.back(), '=');
        EXPECT_EQ(out[28], '#') << "nothing written past the signature";
        // One line with the length, never the signature.
        EXPECT_NE(printed.find("28"), std::string::npos) << printed;
        EXPECT_EQ(printed.find(signature), std::string::npos) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    char out[30];
    int outLen = 30;
    GetHttpRequestSign("zero-byte-key", 13, "POST", "http://127.0.0.1/v1/device/segments",
                       "application/json", "9", 1, out, &outLen);
    // Compared with a fixed text and not with ReferenceSignature, so a mistake shared by the
    // signer and the reference would still show.
    EXPECT_EQ(std::string(out, 28), "AEEbuDUIc3U+5fY+f8d+iV9BB2A=");
}

// Covers failures at both stages: the first two URLs are refused while the string to sign is
// built, and the negative key length gives the same -2500 that HmacSha1 returns for it. The caller
// gets the code of the stage that failed.
TEST(GetHttpRequestSign, FailureLeavesOutputUntouched) {
    const std::string longUrl = "http://192.0.2.1/" + std::string(200, 'a');
    const struct {
        const char* url;
        int keyLen;
        int code;
    } rejects[] = {
        {"http://192.0.2.1", 3, -2100},
        {longUrl.c_str(), 3, -2110},
        {"http://192.0.2.1/x", -1, -2500},
    };
    for (const auto& r : rejects) {
        char out[30];
        std::memset(out, '#', sizeof out);
        // An impossible length, so that even a stored 0 would be seen as a change.
        int outLen = -7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetHttpRequestSign("key", r.keyLen, "POST", r.url, nullptr, "", 0, out, &outLen),
                  r.code)
            << r.url;
        // A successful call prints one line; a refused one must print nothing at all.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(outLen, -7);
        EXPECT_EQ(std::string(out, 30), std::string(30, '#'));
    }
}

}  // namespace
