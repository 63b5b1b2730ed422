// Tests of the management move request against a real loopback server: what goes on the wire,
// how each outcome fills the result record, and the result codes of the failures.
#include "devicecloud/corv_move_file.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "devicecloud/ghttp_test_seam.h"
#include "tests/support/raw_http_server.h"

namespace {

// Tests call CorvMoveFile against the fixture's server_ and check both the return value and the
// record ret_, which starts out full of leftovers. An answered request returns 0 whatever its HTTP
// status, and the status goes into code. Failures are negative: -1 for a null record, -2 for an
// unusable token, -4 for a time out, -5 for a failed exchange and -7 for a refused URL. Replies
// are queued on the server before the call that is to receive them; kWait bounds the wait for a
// request to be recorded.
constexpr auto kWait = std::chrono::seconds(5);

// A record full of leftovers, so that the test sees what the call clears.
CorvPutret StaleRecord() {
    CorvPutret r;
    std::memset(&r, 'z', sizeof r);
    // The terminators keep the string comparisons inside the arrays even if the call leaves a
    // field untouched.
    r.reqid[16] = r.sentReqid[16] = r.error[63] = '\0';
    // The record is later handed to CorvFreePutret, where a body made of 'z' bytes would be a wild
    // pointer.
    r.body = nullptr;
    return r;
}

class CorvMoveFileTest : public testing::Test {
  protected:
    // Runs after a failed ASSERT as well, so a kept body is released and the short timeout set by
    // one test does not carry over into the next.
    void TearDown() override {
        CorvFreePutret(&ret_);
        ghttp_set_default_timeout_for_test(0);
    }
    raw_http_server server_;
    CorvPutret ret_ = StaleRecord();
};

TEST_F(CorvMoveFileTest, AnsweredMoveReturnsZeroAndKeepsTheBodyOnlyOutsideTwoHundreds) {
    // Twenty characters, four more than the record's reqid can hold before its terminator; the 401
    // case expects the first 16.
    const std::string longReqid = "0123456789abcdefXYZW";
    const struct {
        int status;
        std::string body;
        std::string reqid;  // X-Reqid sent by the server; empty: none
        const char* wantBody;
        std::string wantReqid;
    } cases[] = {
        {200, "", "", nullptr, ""},
        {200, "moved", "r200", nullptr, ""},
        {204, "", "r204", nullptr, ""},
        {404, "{\"error\":\"no such key\"}", "r404-reqid", "{\"error\":\"no such key\"}",
         "r404-reqid"},
        {401, "bad token", longReqid, "bad token", longReqid.substr(0, 16)},
        {500, "", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        raw_http_reply reply = raw_http_reply::with_status(c.status, c.body);
        if (!c.reqid.empty())
            reply.headers.emplace_back("X-Reqid", c.reqid);
        server_.push_reply(reply);
        // The body of the case before must be released first, since StaleRecord sets the pointer
        // to null and the memory would be lost.
        CorvFreePutret(&ret_);
        ret_ = StaleRecord();

        EXPECT_EQ(CorvMoveFile(server_.url("/move/a/b").c_str(), "mgmt-token", &ret_), 0);
        EXPECT_EQ(ret_.code, c.status);
        EXPECT_EQ(ret_.isTimeout, 0);
        EXPECT_STREQ(ret_.error, "");
        EXPECT_STREQ(ret_.sentReqid, "");
        EXPECT_EQ(std::string(ret_.reqid), c.wantReqid);
        // A body is kept for 404 and 401 but dropped for the 200 that has one; an empty body, as
        // with 500, gives null and not an empty string.
        if (c.wantBody == nullptr) {
            EXPECT_EQ(ret_.body, nullptr);
        } else {
            ASSERT_NE(ret_.body, nullptr);
            EXPECT_STREQ(ret_.body, c.wantBody);
        }
    }
}

TEST_F(CorvMoveFileTest, RequestIsABodilessPostWithTheManagementHeaders) {
    ASSERT_EQ(CorvMoveFile(server_.url("/v1/move?from=a&to=b").c_str(), "tok:en", &ret_), 0);
    ASSERT_TRUE(server_.wait_for_requests(1, kWait));
    const raw_http_request r = server_.requests()[0];
    EXPECT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/move?from=a&to=b");
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), "Dmex tok:en");
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // A request with neither header has no body under HTTP, so it ends with its header lines.
    EXPECT_FALSE(r.has_header("Content-Length")) << r.raw;
    EXPECT_FALSE(r.has_header("Transfer-Encoding")) << r.raw;
    EXPECT_EQ(r.body, "");
}

TEST_F(CorvMoveFileTest, LongTokenIsCutSoTheAuthorizationStaysAt511Characters) {
    // "Dmex " takes 5 characters: a token of 505 gives 510 and one of 506 exactly 511, both sent
    // whole, while 507 would give 512 and loses its last character.
    for (const size_t tokenLen : {size_t{505}, size_t{506}, size_t{507}, size_t{2000}}) {
        SCOPED_TRACE(tokenLen);
        std::string token;
        // Changing letters make a shifted or misplaced cut show in the comparison, which a run of
        // one letter would hide.
        for (size_t i = 0; i < tokenLen; ++i)
            token += static_cast<char>('A' + i % 26);
        ASSERT_EQ(CorvMoveFile(server_.url("/move").c_str(), token.c_str(), &ret_), 0);
        ASSERT_TRUE(server_.wait_for_requests(1, kWait));
        const std::string sent = server_.requests().back().header("Authorization");
        EXPECT_EQ(sent, ("Dmex " + token).substr(0, 511));
        EXPECT_EQ(sent.size(), std::min<size_t>(tokenLen + 5, 511));
    }
}

TEST_F(CorvMoveFileTest, TimeOutReturnsMinusFourAndLeavesIsTimeoutAtZero) {
    server_.push_reply(raw_http_reply::with_fault(RawHttpFault::kNeverReply));
    ghttp_set_default_timeout_for_test(200);
    EXPECT_EQ(CorvMoveFile(server_.url("/move").c_str(), "tok", &ret_), -4);
    // Callers have to recognise a time out by the -4, because the record's own flag is 0 here just
    // as it is after an answer.
    EXPECT_EQ(ret_.isTimeout, 0);
    EXPECT_EQ(ret_.code, 0);
    EXPECT_NE(std::string(ret_.error), "");
    // Leaves room for the terminator at error[63], so a longer text has to be cut.
    EXPECT_LE(std::strlen(ret_.error), 63u);
    EXPECT_EQ(ret_.body, nullptr);
    EXPECT_STREQ(ret_.reqid, "");
}

TEST_F(CorvMoveFileTest, RefusedUrlReturnsMinusSevenWithoutSendingAnything) {
    const std::string port = std::to_string(server_.port());
    // The refused schemes carry the running server's port, so a connection made in spite of the
    // scheme would be counted at the end.
    const std::string ftp = "ftp://127.0.0.1:" + port + "/move";
    const std::string file = "file:///127.0.0.1:" + port + "/move";
    const char* const urls[] = {ftp.c_str(), file.c_str(), "http://", "", nullptr};
    for (const char* url : urls) {
        SCOPED_TRACE(url == nullptr ? "(null)" : url);
        ret_ = StaleRecord();
        EXPECT_EQ(CorvMoveFile(url, "tok", &ret_), -7);
        EXPECT_STREQ(ret_.error, "");
        EXPECT_EQ(ret_.code, 0);
        EXPECT_STREQ(ret_.reqid, "");
    }
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(CorvMoveFileTest, UnusableArgumentsAreRefusedBeforeAnythingIsSent) {
    // A token that would add header lines of its own never reaches the wire.
    EXPECT_EQ(CorvMoveFile(server_.url("/move").c_str(), "tok\r\nX-Admin: 1", &ret_), -2);
    EXPECT_NE(std::string(ret_.error), "");
    ret_ = StaleRecord();
    EXPECT_EQ(CorvMoveFile(server_.url("/move").c_str(), nullptr, &ret_), -2);
    EXPECT_STREQ(ret_.error, "no management token");
    // Without a record there is nowhere to put a text, so the return value alone reports this.
    EXPECT_EQ(CorvMoveFile(server_.url("/move").c_str(), "tok", nullptr), -1);
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(CorvMoveFileTest, FailedExchangeReturnsMinusFiveWithErrnoAndTheClientText) {
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/move";
    EXPECT_EQ(CorvMoveFile(closed.c_str(), "tok", &ret_), -5);
    // The text is a number, a space and a message, and regex_match has to cover all of it. The
    // sign is optional.
    EXPECT_TRUE(std::regex_match(std::string(ret_.error), std::regex("-?[0-9]+ .+"))) << ret_.error;
    EXPECT_EQ(ret_.isTimeout, 0);
    EXPECT_EQ(ret_.code, 0);

    // This time the connection is accepted and then closed without an answer; the result is the
    // same -5 as for a port that refuses.
    server_.push_reply(raw_http_reply::with_fault(RawHttpFault::kCloseWithoutReply));
    ret_ = StaleRecord();
    EXPECT_EQ(CorvMoveFile(server_.url("/move").c_str(), "tok", &ret_), -5);
    EXPECT_TRUE(std::regex_match(std::string(ret_.error), std::regex("-?[0-9]+ .+"))) << ret_.error;
}

}  // namespace
