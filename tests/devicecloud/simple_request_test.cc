// Tests of the simple device requests against a real loopback server that checks the device
// signature of what it received: headers, result codes, printed lines, response copy rules.
#include "devicecloud/simple_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "devicecloud/corv_security.h"
#include "devicecloud/ghttp_test_seam.h"
#include "tests/devicecloud/device_signature_reference.h"
#include "tests/support/raw_http_server.h"

namespace {

// SignedToken signs with this pair and SignedBy checks the received request against the same pair,
// so both ends must use the same two values.
constexpr char kAccessKey[] = "device-access-key-0123456789";
constexpr char kSecretKey[] = "device-secret-key-abcdefghij";

// Token for a signed request: access key, ":", signature of the request as it will be sent.
std::string SignedToken(const std::string& url, const char* contentType, const std::string& body,
                        const char* method = "POST") {
    // sigLen goes in holding the room in sig and is read afterwards as the length of the
    // signature, so the token is cut by that length and not by a NUL.
    char sig[30] = {};
    int sigLen = 30;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(GetHttpRequestSign(kSecretKey, static_cast<int>(std::strlen(kSecretKey)), method,
                                 url.c_str(), contentType, body.data(),
                                 static_cast<int>(body.size()), sig, &sigLen),
              0);
    return std::string(kAccessKey) + ":" + std::string(sig, static_cast<size_t>(sigLen));
}

class SimpleRequestTest : public testing::Test {
  protected:
    // Runs after each test, also after one that failed, so the short timeout set in
    // SlowServerTimesOut can't carry over into the next test.
    void TearDown() override { ghttp_set_default_timeout_for_test(0); }
    void Reply(int status, const std::string& body) {
        server_.set_default_reply(raw_http_reply::with_status(status, body));
    }
    // GoogleTest builds a new fixture for each test, so the list of received requests starts
    // empty. The tests that count requests or index them from 0 rely on this.
    raw_http_server server_;
};

TEST_F(SimpleRequestTest, SignedPostArrivesAsSignedAndCopiesTheAnswer) {
    // The cases cover a plain path, a path with a query and an empty answer, and an empty body
    // with a type of its own. Path, type and body all go into the signature, so each must arrive
    // exactly as it was signed.
    const struct {
        const char* path;
        const char* contentType;
        std::string body;
        std::string answer;
    } cases[] = {
        {"/v1/device/segments", "application/json", "{\"a\":1}", "{\"ok\":true}"},
        {"/v1/device/segments?x=1&y=two", "application/json", "{}", ""},
        {"/p", "text/plain", "", "fine"},
    };
    for (const auto& c : cases) {
        Reply(200, c.answer);
        const std::string url = server_.url(c.path);
        const std::string token = SignedToken(url, c.contentType, c.body);
        char resp[64];
        // With no NUL left in the buffer, reading resp as a C string below gives the answer only
        // if the call wrote the terminator itself. For the empty answer that means a NUL in the
        // very first byte.
        std::memset(resp, '#', sizeof resp);
        int respLen = -1;
        testing::internal::CaptureStdout();
        const int ret =
            CorvSimpleHttpPostWithToken(url.c_str(), resp, sizeof resp, &respLen, c.body.data(),
                                        static_cast<int>(c.body.size()), c.contentType,
                                        token.data(), static_cast<int>(token.size()));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, 0) << c.path;
        EXPECT_EQ(respLen, static_cast<int>(c.answer.size()));
        EXPECT_EQ(std::string(resp), c.answer);
        const auto got = server_.requests();
        // Must be fatal, since back() on an empty list is undefined. The server keeps the requests
        // of the earlier cases too, so the one just sent is the last.
        ASSERT_FALSE(got.empty());
        const raw_http_request& r = got.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.path);
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
        EXPECT_EQ(r.header("Content-Type"), c.contentType);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(SignedBy(r, kAccessKey, kSecretKey)) << r.raw;
    }
}

TEST_F(SimpleRequestTest, PlainRequestsCarryOnlyWhatTheirFormSays) {
    Reply(200, "x");
    const std::string url = server_.url("/plain?q=1");
    char resp[16];
    int respLen = 0;

    ASSERT_EQ(CorvSimpleHttpGet(url.c_str(), resp, sizeof resp, &respLen), 0);
    // A POST with neither body nor type: the default type, and no Content-Length at all.
    ASSERT_EQ(CorvSimpleHttpPost(url.c_str(), resp, sizeof resp, &respLen, nullptr, 0, nullptr), 0);
    // Signed with no type and no body, because the GET sends neither. A Content-Type added on the
    // way would not be covered by this signature.
    const std::string token = SignedToken(url, nullptr, "", "GET");
    ASSERT_EQ(CorvSimpleHttpGetWithToken(url.c_str(), resp, sizeof resp, &respLen, token.data(),
                                         static_cast<int>(token.size())),
              0);

    const auto got = server_.requests();
    // Fatal, because the checks below index the three requests in the order they were sent: plain
    // GET, plain POST, GET with token.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_FALSE(got[0].has_header("Content-Type"));
    EXPECT_FALSE(got[0].has_header("Authorization"));
    EXPECT_EQ(got[1].method, "POST");
    // Counted as well as compared, so a default type written twice would fail here.
    EXPECT_EQ(got[1].header_count("Content-Type"), 1u);
    EXPECT_EQ(got[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(got[1].has_header("Content-Length"));
    EXPECT_EQ(got[1].body, "");
    EXPECT_FALSE(got[1].has_header("Authorization"));
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_FALSE(got[2].has_header("Content-Type"));
    EXPECT_TRUE(SignedBy(got[2], kAccessKey, kSecretKey));
}

TEST_F(SimpleRequestTest, StatusOutsideTwoHundredsIsReturnedAndLeavesTheBufferAlone) {
    // 302 is in the list to show that a redirect status is handed back as the result just like an
    // error status.
    for (const int status : {401, 404, 500, 302}) {
        Reply(status, "denied");
        char resp[16];
        std::memset(resp, '#', sizeof resp);
        int respLen = -123;
        testing::internal::CaptureStdout();
        const int ret = CorvSimpleHttpGet(server_.url("/x").c_str(), resp, sizeof resp, &respLen);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CorvLogError \n");
        EXPECT_EQ(ret, status);
        EXPECT_EQ(respLen, -123);
        // Compared over the full size of the buffer, as it holds no NUL. One changed byte anywhere
        // is enough to fail.
        EXPECT_EQ(std::string(resp, sizeof resp), std::string(sizeof resp, '#'));
    }
}

TEST_F(SimpleRequestTest, LongAnswerIsCutAndItsFullLengthReported) {
    const std::string answer(300, 'r');
    // 201 goes through the same copy as 200. Of the 300 bytes, 16 fit into the 17-byte buffer
    // before the NUL, while respLen still says 300, so a caller can see the cut by comparing
    // respLen with the capacity.
    for (const int status : {200, 201}) {
        Reply(status, answer);
        char resp[17];
        std::memset(resp, '#', sizeof resp);
        int respLen = 0;
        EXPECT_EQ(CorvSimpleHttpGet(server_.url("/x").c_str(), resp, sizeof resp, &respLen), 0);
        EXPECT_EQ(respLen, 300);
        EXPECT_EQ(std::string(resp), std::string(16, 'r'));
    }
    // A capacity of one holds only the terminating NUL.
    char one = '#';
    int respLen = 0;
    // No new reply is set here: the 300-byte answer from the last round of the loop is still the
    // default, hence the 300 expected below.
    EXPECT_EQ(CorvSimpleHttpGet(server_.url("/x").c_str(), &one, 1, &respLen), 0);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(respLen, 300);
}

TEST_F(SimpleRequestTest, FailuresReturnTheirCodeAndLine) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x";
    const std::string good = server_.url("/x");
    // One byte above the 100 allowed. The case table keeps only a pointer to this text, so it has
    // to outlive the loop.
    const std::string longToken(101, 't');
    const struct {
        const char* what;
        std::string url;
        const char* token;
        int tokenLen;
        int code;
        const char* linePrefix;  // the whole output starts with this and is one line
    } cases[] = {
        {"refused connection", refused, nullptr, 0, -7000, "ghttp_process error "},
        {"other scheme", "ftp://127.0.0.1/x", nullptr, 0, -2100, "ghttp_set_uri error\n"},
        {"no scheme", "127.0.0.1/x", nullptr, 0, -2100, "ghttp_set_uri error\n"},
        {"token above 100 bytes", good, longToken.c_str(), 101, -2200, "CorvLogError "},
        {"negative token length", good, "t", -1, -2200, "CorvLogError "},
        {"CR LF in the token", good, "a\r\nX-Evil: 1", 12, -7000, "CorvLogError \n"},
    };
    // Each failure must leave resp and respLen as they were. The three token cases use the working
    // address, so only the check of the token can stop them; a CR LF let through would begin a
    // header line of its own, here after the first of the 12 bytes.
    for (const auto& c : cases) {
        char resp[8] = "keep";
        int respLen = -5;
        testing::internal::CaptureStdout();
        const int ret = CorvSimpleHttpGetWithToken(c.url.c_str(), resp, sizeof resp, &respLen,
                                                   c.token, c.tokenLen);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.code) << c.what;
        // rfind with position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(printed.rfind(c.linePrefix, 0), 0u) << c.what << ": " << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.what;
        // Ten t's in a row occur only in the long token, so this shows that not even a longer
        // piece of a refused token is printed.
        EXPECT_EQ(printed.find(std::string(10, 't')), std::string::npos) << c.what;
        EXPECT_STREQ(resp, "keep") << c.what;
        EXPECT_EQ(respLen, -5) << c.what;
    }
    EXPECT_TRUE(server_.requests().empty()) << "no refused request may reach the server";
}

TEST_F(SimpleRequestTest, SlowServerTimesOut) {
    ghttp_set_default_timeout_for_test(300);
    // Queued for this one request, in place of the default reply. The connection itself succeeds,
    // so the wait for an answer is what ends the call, with -2000 and not the -7000 of a refused
    // connection.
    server_.push_reply(raw_http_reply::with_fault(RawHttpFault::kNeverReply));
    char resp[8] = "keep";
    int respLen = -5;
    testing::internal::CaptureStdout();
    const int ret = CorvSimpleHttpGet(server_.url("/slow").c_str(), resp, sizeof resp, &respLen);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -2000);
    EXPECT_EQ(printed.rfind("ghttp_is_timeout CorvLogError ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_STREQ(resp, "keep");
}

}  // namespace
