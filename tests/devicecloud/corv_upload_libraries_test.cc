// Both crypto libraries and libcurl share this process: each computes its HMAC-SHA1 and an
// HTTP exchange still works after both initialised themselves.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/hmac.h>

#include <string>

#include "devicecloud/ghttp.h"
#include "tests/support/raw_http_server.h"

namespace {

// HMAC-SHA1 of "what do ya want for nothing?" under "Jefe".
const std::string kExpected =
    "\xef\xfc\xdf\x6a\xe5\xeb\x2f\xa2\xd2\x74\x16\xd5\xf1\x84\xdf\x9c\x25\x9a\x7c\x79";
const std::string kKey = "Jefe";
const std::string kData = "what do ya want for nothing?";

std::string OpensslHmac() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(kData.data()), kData.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string WolfsslHmac() {
    Hmac hmac;
    byte out[WC_SHA_DIGEST_SIZE];
    if (wc_HmacInit(&hmac, nullptr, INVALID_DEVID) != 0)
        return "";
    bool ok = wc_HmacSetKey(&hmac, WC_SHA, reinterpret_cast<const byte*>(kKey.data()),
                            static_cast<word32>(kKey.size())) == 0 &&
              wc_HmacUpdate(&hmac, reinterpret_cast<const byte*>(kData.data()),
                            static_cast<word32>(kData.size())) == 0 &&
              wc_HmacFinal(&hmac, out) == 0;
    wc_HmacFree(&hmac);
    return ok ? std::string(reinterpret_cast<char*>(out), sizeof out) : "";
}

TEST(CryptoLibraries, LiveBesideLibcurlInOneProcess) {
    EXPECT_EQ(OpensslHmac(), kExpected);
    EXPECT_EQ(WolfsslHmac(), kExpected);

    raw_http_server server;
    server.push_reply(raw_http_reply::with_status(200, "fine"));
    ghttp_request* req = ghttp_request_new();
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(ghttp_set_uri(req, server.url("/").c_str()), 0);
    ASSERT_EQ(ghttp_prepare(req), 0);
    EXPECT_EQ(ghttp_process(req), ghttp_done);
    EXPECT_EQ(ghttp_status_code(req), 200);
    ghttp_request_destroy(req);

    // And once more after the exchange, in the other order.
    EXPECT_EQ(WolfsslHmac(), kExpected);
    EXPECT_EQ(OpensslHmac(), kExpected);
}

}  // namespace
