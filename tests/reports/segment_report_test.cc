// Tests of the segment report: its exact body, and the signed POST to a real loopback server
// that recomputes the device signature from what it received.
#include "reports/segment_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "reports/segment_report_body.h"
#include "reports/segment_report_clock.h"
#include "settings/live_settings.h"
#include "tests/devicecloud/device_signature_reference.h"
#include "tests/support/raw_http_server.h"

namespace {

constexpr char kExampleBody[] =
    "{ \"session\": \"MTcwMDAwMDAwMDAwMA\", \"start\": 1700000000000, \"current\": "
    "1700000061234, \"sequence\": 1, \"vd\": 3000, \"ad\": 3000, \"tvd\": 60000, \"tad\": "
    "60000,\"frameStatus\":0}";

int64_t ExampleClock() {
    return 1700000061234LL * 1000000 + 999999;
}

TEST(SegmentReportBody, MatchesTheExampleByteForByte) {
    const std::string body = segment_report_body(1700000000000, 60000, 1700000061234);
    EXPECT_EQ(body, kExampleBody);
    EXPECT_EQ(body.size(), 167u);
}

TEST(SegmentReportBody, DurationWrapsModuloTwoToTheThirtyTwo) {
    const struct {
        int64_t duration;
        const char* sent;
    } cases[] = {
        {0, "0"},           {2147483647, "2147483647"}, {2147483648, "2147483648"},
        {-1, "4294967295"}, {4294967296, "0"},          {4294967297, "1"},
        {INT64_MIN, "0"},
    };
    for (const auto& c : cases) {
        const std::string body = segment_report_body(5, c.duration, 6);
        const std::string expected =
            std::string("\"tvd\": ") + c.sent + ", \"tad\": " + c.sent + ",\"frameStatus\":0}";
        EXPECT_NE(body.find(expected), std::string::npos) << c.duration << ": " << body;
    }
    // A negative start is written signed.
    EXPECT_NE(segment_report_body(-7, 0, 0).find("\"start\": -7,"), std::string::npos);
}

class SegmentReportTest : public testing::Test {
  protected:
    void SetUp() override {
        saved_url_ = live_settings_now()->device_api_url;
        SetUrl("http://127.0.0.1:" + std::to_string(server_.port()));
        set_segment_report_clock(&ExampleClock);
    }
    void TearDown() override {
        set_segment_report_clock(nullptr);
        SetUrl(saved_url_);
    }
    static void SetUrl(const std::string& url) {
        change_live_settings([&url](live_settings& s) { s.device_api_url = url; });
    }

    // Runs one report and returns what it printed.
    std::string Report(int* ret, const std::string& accessKey = kAccessKey) {
        testing::internal::CaptureStdout();
        *ret = up_ts_info(1700000000000, 60000, accessKey, kSecretKey);
        return testing::internal::GetCapturedStdout();
    }

    static constexpr const char* kAccessKey = "AKDEVICE0123456789abcdefghijklmnopqrstuv";
    static constexpr const char* kSecretKey = "SKDEVICE0123456789abcdefghijklmnopqrstuv";
    raw_http_server server_;
    std::string saved_url_;
};

TEST_F(SegmentReportTest, PostsTheSignedBodyAndPrintsTheAnswer) {
    const struct {
        int status;
        std::string answer;
        int ret;
        const char* lastLine;
    } cases[] = {
        {200, "{\"code\":0}", 0, "up_ts_info ret:0  resp:{\"code\":0} \n"},
        {200, "", 0, "up_ts_info ret:0  resp: \n"},
        {401, "unauthorised", 401, "up_ts_info ret:401  resp: \n"},
    };
    for (const auto& c : cases) {
        server_.set_default_reply(raw_http_reply::with_status(c.status, c.answer));
        int ret = -1;
        const std::string printed = Report(&ret);
        EXPECT_EQ(ret, c.ret);
        ASSERT_GE(printed.size(), std::strlen(c.lastLine));
        EXPECT_EQ(printed.substr(printed.size() - std::strlen(c.lastLine)), c.lastLine);
        if (c.status != 200) {
            EXPECT_NE(printed.find("CorvLogError \n"), std::string::npos) << printed;
        }
        EXPECT_EQ(printed.find(kSecretKey), std::string::npos);

        const auto got = server_.requests();
        ASSERT_FALSE(got.empty());
        const raw_http_request& r = got.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/device/segments");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, kExampleBody);
        EXPECT_TRUE(SignedBy(r, kAccessKey, kSecretKey)) << r.raw;
        // The signature travels only in the header, never in the printed lines.
        const std::string auth = r.header("Authorization");
        const std::string signature = auth.substr(auth.rfind(':') + 1);
        EXPECT_EQ(signature.size(), 28u);
        EXPECT_EQ(printed.find(signature), std::string::npos);
    }
}

TEST_F(SegmentReportTest, AccessKeyUpToSeventyOneCharactersIsSent) {
    const std::string accessKey(71, 'k');
    int ret = -1;
    Report(&ret, accessKey);
    EXPECT_EQ(ret, 0);
    const auto got = server_.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization").size(), std::strlen("VorlaCorvaneDevice ") + 100);
    EXPECT_TRUE(SignedBy(got[0], accessKey, kSecretKey));
}

TEST_F(SegmentReportTest, RefusedReportsSendNothing) {
    const std::string longKey(72, 'k');
    const std::string longBase = "http://127.0.0.1:" + std::to_string(server_.port()) + "/" +
                                 std::string(160, 'p');  // URL of 192+ characters
    const struct {
        const char* what;
        std::string accessKey;
        std::string apiUrl;
        int code;
    } cases[] = {
        {"access key above 71 characters", longKey, live_settings_now()->device_api_url, -2200},
        {"endpoint URL too long to sign", kAccessKey, longBase, -2110},
    };
    for (const auto& c : cases) {
        SetUrl(c.apiUrl);
        int ret = 0;
        const std::string printed = Report(&ret, c.accessKey);
        EXPECT_EQ(ret, c.code) << c.what;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.what << ": " << printed;
        EXPECT_EQ(printed.find(c.accessKey), std::string::npos) << c.what;
        EXPECT_EQ(printed.find(kSecretKey), std::string::npos) << c.what;
    }
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
