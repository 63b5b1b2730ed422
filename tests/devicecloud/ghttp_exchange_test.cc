// The ghttp client against a real loopback server: what goes on the wire, what the caller
// reads back, and how failures and time-outs are reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"
#include "tests/support/raw_http_server.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using request_ptr = ghttp_request_ptr;

// Drives the ghttp client through whole exchanges with a loopback server and compares what the
// server recorded with what the client reports. Each test follows one order: create the request
// and set its URI here, add type, headers, body and time-out, then ghttp_prepare, then
// ghttp_process, and only then read status, headers, body or error. The request pointer owns the
// request, so text read from it is used while the pointer is alive. Servers are scripted per test
// with replies, delays or faults.
request_ptr new_request(const std::string& uri) {
    request_ptr req(ghttp_request_new());
    EXPECT_TRUE(req);
    EXPECT_EQ(ghttp_set_uri(req.get(), uri.c_str()), 0);
    return req;
}

TEST(GhttpExchange, PostSendsPiecesBackToBackWithItsOwnHeaders) {
    raw_http_server server;
    // Large enough that a stock client would announce it with "Expect: 100-continue".
    std::string middle(1536 * 1024, 'm');
    request_ptr req = new_request(server.url("/up?x=1"));
    ghttp_set_type(req.get(), ghttp_type_post);
    ASSERT_EQ(ghttp_set_header(req.get(), "Content-Type", "text/old"), 0);
    // The same header name in other letter case must replace the value set just before, which is
    // why exactly one Content-Type is expected on the wire.
    ASSERT_EQ(ghttp_set_header(req.get(), "content-type", "multipart/form-data; boundary=B"), 0);
    ASSERT_EQ(ghttp_set_header(req.get(), "X-Reqid", "abc"), 0);
    // Three separate pieces, so the announced length has to be their sum: 4 + 1572864 + 4 =
    // 1572872 bytes.
    ASSERT_EQ(ghttp_set_body3(req.get(), "head", 4, middle.data(), static_cast<int>(middle.size()),
                              "tail", 4),
              0);
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
    EXPECT_EQ(ghttp_status_code(req.get()), 200);

    // The assertion also guards requests()[0], which would index an empty list if nothing had
    // arrived.
    ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    raw_http_request got = server.requests()[0];
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.raw.substr(0, got.raw.find("\r\n")), "POST /up?x=1 HTTP/1.1");
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.header("Content-Length"), std::to_string(middle.size() + 8));
    EXPECT_EQ(got.body, "head" + middle + "tail");
    EXPECT_EQ(got.header_count("Content-Type"), 1u);
    EXPECT_EQ(got.header("Content-Type"), "multipart/form-data; boundary=B");
    EXPECT_EQ(got.header("X-Reqid"), "abc");
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix and leaves the rest of the text open.
    EXPECT_EQ(got.header("User-Agent").rfind("segup-ghttp/1.0 (build ", 0), 0u);
    EXPECT_FALSE(got.has_header("Expect"));
    // With a Content-Length present the body must not be chunked as well; HTTP/1.1 forbids sending
    // both.
    EXPECT_FALSE(got.has_header("Transfer-Encoding"));
}

// A body of one piece is sent from the caller's memory, small ones with the head; sizes on
// both sides of 64 KiB, with NUL bytes that a text-minded sender would cut.
TEST(GhttpExchange, SinglePieceBodyGoesOutWhole) {
    for (size_t size : {size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // A period of 251 does not divide 65536, so a block sent twice or out of place changes the
        // bytes: offset 0 holds 0, offset 65536 holds 25. The first byte is NUL, which makes the
        // one-byte body a lone NUL.
        for (size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>(i % 251);
        raw_http_server server;
        request_ptr req = new_request(server.url("/v1/device/segments"));
        ghttp_set_type(req.get(), ghttp_type_post);
        ASSERT_EQ(ghttp_set_body(req.get(), body.data(), static_cast<int>(body.size())), 0);
        ASSERT_EQ(ghttp_prepare(req.get()), 0);
        ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
        ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
        raw_http_request got = server.requests()[0];
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(size));
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 200000 binary bytes.
        EXPECT_TRUE(got.body == body);
        EXPECT_FALSE(got.has_header("Expect"));
    }
}

TEST(GhttpExchange, EmptyPostGoesOutWithoutContentLength) {
    raw_http_server server;
    request_ptr req = new_request(server.url("/empty"));
    ghttp_set_type(req.get(), ghttp_type_post);
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
    ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    raw_http_request got = server.requests()[0];
    EXPECT_EQ(got.method, "POST");
    // In HTTP/1.1 a request with neither Content-Length nor Transfer-Encoding has no body, so the
    // server can still tell where this one ends.
    EXPECT_FALSE(got.has_header("Content-Length"));
    EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    EXPECT_FALSE(got.has_header("Content-Type"));
    EXPECT_EQ(got.body, "");
}

TEST(GhttpExchange, GetUsesRootPathAndTheCallersUserAgent) {
    raw_http_server server;
    // The address is built by hand to end right after the port; the client itself has to supply
    // the "/" seen in the request line.
    request_ptr req = new_request("http://127.0.0.1:" + std::to_string(server.port()));
    ghttp_set_header(req.get(), "User-Agent", "probe/2");
    // No type is set on this request, so the test also shows that GET is the default.
    ghttp_set_body(req.get(), "ignored", 7);  // a GET carries no body
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
    ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    raw_http_request got = server.requests()[0];
    EXPECT_EQ(got.raw.substr(0, got.raw.find("\r\n")), "GET / HTTP/1.1");
    // The caller's value takes the place of the built-in User-Agent and is not sent beside it,
    // hence the count of one below.
    EXPECT_EQ(got.header("User-Agent"), "probe/2");
    EXPECT_EQ(got.header_count("User-Agent"), 1u);
    EXPECT_FALSE(got.has_header("Content-Length"));
}

TEST(GhttpExchange, ResponseStatusHeadersAndBodyReachTheCaller) {
    struct Case {
        const char* name;
        raw_http_reply reply;
    };
    raw_http_reply plain = raw_http_reply::with_status(404, "no such object");
    plain.headers = {{"X-Reqid", "r1"}};
    raw_http_reply chunked = raw_http_reply::with_status(500, "a body sent in several chunks");
    chunked.headers = {{"X-Reqid", "r1"}};
    // A chunked reply is framed chunk by chunk, yet the caller must see the same plain body and
    // length as if it had come in one piece.
    chunked.chunked = true;
    raw_http_reply redirect = raw_http_reply::with_status(302, "no such object");
    // The header is spelled in lower case here and looked up as X-REQID below, so the look-up has
    // to ignore case.
    redirect.headers = {{"Location", "/elsewhere"}, {"x-reqid", "r1"}};
    for (const Case& c : {Case{"plain", plain}, Case{"chunked", chunked},
                          Case{"redirect not followed", redirect}}) {
        SCOPED_TRACE(c.name);
        raw_http_server server;
        server.push_reply(c.reply);
        request_ptr req = new_request(server.url("/"));
        ASSERT_EQ(ghttp_prepare(req.get()), 0);
        // An HTTP error status is still a completed exchange: 404, 500 and 302 all give
        // ghttp_done, and the caller has to look at the status code itself.
        ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
        EXPECT_EQ(ghttp_status_code(req.get()), c.reply.status);
        ASSERT_NE(ghttp_get_header(req.get(), "X-REQID"), nullptr);
        EXPECT_STREQ(ghttp_get_header(req.get(), "X-REQID"), "r1");
        EXPECT_EQ(ghttp_get_header(req.get(), "X-Missing"), nullptr);
        ASSERT_EQ(ghttp_get_body_len(req.get()), static_cast<int>(c.reply.body.size()));
        // Taking exactly the announced length reads the body without relying on a closing NUL.
        EXPECT_EQ(std::string(ghttp_get_body(req.get()), c.reply.body.size()), c.reply.body);
        EXPECT_EQ(server.connection_count(), 1u);
    }
}

TEST(GhttpExchange, EmptyResponseBodyHasNoBody) {
    raw_http_server server;
    server.push_reply(raw_http_reply::with_status(204));
    request_ptr req = new_request(server.url("/"));
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
    EXPECT_EQ(ghttp_status_code(req.get()), 204);
    EXPECT_EQ(ghttp_get_body_len(req.get()), 0);
    // An empty answer gives a null pointer and not an empty string, so callers must test the
    // pointer or the length before using the body.
    EXPECT_EQ(ghttp_get_body(req.get()), nullptr);
}

TEST(GhttpExchange, FailuresCarryTheSystemTextOrUnknownError) {
    struct Case {
        const char* name;
        RawHttpFault fault;
        const char* text;
    };
    // Only the reset comes with a system error whose text can be passed on. A connection closed
    // without an answer and an unreadable answer have none, so both fall back to the fixed text.
    for (const Case& c : {Case{"reset", RawHttpFault::kReset, "Connection reset by peer"},
                          Case{"closed", RawHttpFault::kCloseWithoutReply, "Unknown Error."},
                          Case{"garbage", RawHttpFault::kGarbage, "Unknown Error."}}) {
        SCOPED_TRACE(c.name);
        raw_http_server server;
        server.push_reply(raw_http_reply::with_fault(c.fault));
        request_ptr req = new_request(server.url("/"));
        ghttp_set_type(req.get(), ghttp_type_post);
        ghttp_set_body(req.get(), "payload", 7);
        ASSERT_EQ(ghttp_prepare(req.get()), 0);
        EXPECT_EQ(ghttp_process(req.get()), ghttp_error);
        EXPECT_STREQ(ghttp_get_error(req.get()), c.text);
        // All of these failures return ghttp_error just as a time-out does; this flag is what
        // tells them apart.
        EXPECT_EQ(ghttp_is_timeout(req.get()), 0);
    }
    // Nothing listens on this port, so the failure happens while connecting, before any request
    // could be sent.
    request_ptr req =
        new_request("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/");
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    EXPECT_EQ(ghttp_process(req.get()), ghttp_error);
    EXPECT_STREQ(ghttp_get_error(req.get()), "Connection refused");
    EXPECT_EQ(ghttp_is_timeout(req.get()), 0);
}

// A name the resolver refuses without asking a name server (a label longer than 63 bytes), so
// that no packet leaves the machine: the failure carries the resolver's own text.
TEST(GhttpExchange, FailedLookupCarriesTheResolverText) {
    request_ptr req = new_request("http://" + std::string(64, 'n') + ".invalid:9/");
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    EXPECT_EQ(ghttp_process(req.get()), ghttp_error);
    // Compared with gai_strerror's own result because the wording belongs to the C library and may
    // differ between systems.
    EXPECT_STREQ(ghttp_get_error(req.get()), gai_strerror(EAI_NONAME));
    EXPECT_EQ(ghttp_is_timeout(req.get()), 0);
}

TEST(GhttpExchange, SilentServerRunsOutOfTime) {
    raw_http_server server;
    server.push_reply(raw_http_reply::with_fault(RawHttpFault::kNeverReply));
    request_ptr req = new_request(server.url("/"));
    // The time set here is not the whole limit: 200 ms + 5000 ms = 5200 ms, so this test takes
    // about that long to finish.
    ghttp_set_timeout(req.get(), 200);  // the budget is then 5.2 s
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    EXPECT_EQ(ghttp_process(req.get()), ghttp_error);
    EXPECT_EQ(ghttp_is_timeout(req.get()), 1);
}

TEST(GhttpExchange, SlowAnswerWithinTheBudgetSucceeds) {
    raw_http_server server;
    raw_http_reply slow = raw_http_reply::with_status(200, "late");
    // Chosen to lie between the two limits: 700 ms is beyond the 200 ms for connecting but well
    // inside the 5200 ms for the answer. It would fail if the set time-out covered the entire
    // exchange.
    slow.delay = milliseconds(700);
    server.push_reply(slow);
    request_ptr req = new_request(server.url("/"));
    ghttp_set_timeout(req.get(), 200);  // connect within 0.2 s, answer within 5.2 s
    ASSERT_EQ(ghttp_prepare(req.get()), 0);
    ASSERT_EQ(ghttp_process(req.get()), ghttp_done);
    EXPECT_EQ(std::string(ghttp_get_body(req.get())), "late");
}

TEST(GhttpExchange, HeaderWithLineBreakIsRefusedAndNothingIsSent) {
    // The rows cover a CR LF in the value, a bare LF in the value and a CR LF in the name, since
    // each could start an extra header line on the wire.
    for (auto [name, value] : {std::pair<const char*, const char*>{"X-Token", "t\r\nX-Evil: 1"},
                               {"X-Token", "t\nX-Evil: 1"},
                               {"X-Evil: 1\r\nX-Token", "t"}}) {
        raw_http_server server;
        request_ptr req = new_request(server.url("/"));
        EXPECT_EQ(ghttp_set_header(req.get(), name, value), -1);
        ghttp_set_header(req.get(), "X-Token", "clean");  // a later good value does not undo it
        EXPECT_NE(ghttp_prepare(req.get()), 0);
        // Called although ghttp_prepare has failed, to show that the refusal holds here too and
        // that no connection is opened.
        EXPECT_EQ(ghttp_process(req.get()), ghttp_error);
        EXPECT_EQ(server.connection_count(), 0u);
    }
}

}  // namespace
