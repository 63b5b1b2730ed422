// Tests of the user-configuration request against a real loopback server: a GET carrying the
// device token, with the simple request family's results.
#include "devicecloud/corv_user_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/raw_http_server.h"

namespace {

// Runs CorvGetUserConfig against a loopback server with a canned reply and checks both ends: the
// return value, buffer and length on the caller's side, the recorded request on the server's. A
// 200 must give 0 with the body copied out, while a 403 must come back as the return value itself
// with both outputs untouched.
TEST(CorvGetUserConfigTest, IsADeviceTokenGetThatCopiesTheAnswer) {
    raw_http_server server;
    server.set_default_reply(raw_http_reply::with_status(200, "{\"qos\":1}"));
    const std::string token = "ak:signature";
    char resp[32];
    // No length is negative, so the 9 expected below must come from the call: the nine bytes of
    // {"qos":1}, not counting the closing NUL.
    int respLen = -1;
    ASSERT_EQ(CorvGetUserConfig(server.url("/v1/user/config?u=1").c_str(), resp, sizeof resp,
                                &respLen, token.data(), static_cast<int>(token.size())),
              0);
    EXPECT_EQ(respLen, 9);
    EXPECT_STREQ(resp, "{\"qos\":1}");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/v1/user/config?u=1");
    EXPECT_EQ(got[0].header("Authorization"), "VorlaCorvaneDevice ak:signature");
    EXPECT_FALSE(got[0].has_header("Content-Type"));
}

TEST(CorvGetUserConfigTest, StatusOutsideTwoHundredsIsReturnedAndLeavesTheBufferAlone) {
    raw_http_server server;
    server.set_default_reply(raw_http_reply::with_status(403, "denied"));
    char resp[16];
    // A known filler makes a single written byte, even a lone NUL at the front, show up when all
    // 16 are compared.
    std::memset(resp, '#', sizeof resp);
    int respLen = -5;
    testing::internal::CaptureStdout();
    const int ret = CorvGetUserConfig(server.url("/v1/user/config").c_str(), resp, sizeof resp,
                                      &respLen, "t", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CorvLogError \n");
    EXPECT_EQ(ret, 403);
    EXPECT_EQ(respLen, -5);
    EXPECT_EQ(std::string(resp, sizeof resp), std::string(sizeof resp, '#'));
}

}  // namespace
