// Which targets the ghttp client accepts: http or https with a host, nothing else.
#include <gtest/gtest.h>

#include <memory>

#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"

namespace {

using request_ptr = ghttp_request_ptr;

// The accepted list covers an upper-case scheme, a URL that ends right after the host, a bracketed
// IPv6 host and the highest port, 65535.
TEST(GhttpUrl, AcceptsHttpAndHttpsWithHost) {
    for (const char* uri :
         {"http://127.0.0.1/", "http://localhost", "HTTP://Host:8080/p?q=1&r=2",
          "http://[::1]:80/x", "http://up.example.com/v1/device/segments", "http://h:65535",
          "https://127.0.0.1/", "HTTPS://up.example.com:8443/v1/device/segments"}) {
        SCOPED_TRACE(uri);
        request_ptr req(ghttp_request_new());
        ASSERT_TRUE(req);
        EXPECT_EQ(ghttp_set_uri(req.get(), uri), 0);
    }
}

TEST(GhttpUrl, RefusesOtherSchemesMissingHostsAndBadPorts) {
    // Port limits are tried just outside the range: 0, and 65536 as one past the largest. The text
    // with CR LF matters because, sent as given, it would end the request line and add a header
    // line.
    for (const char* uri :
         {"httpx://127.0.0.1/", "https:/h/", "ftp://h/", "file:///etc/passwd", "http://",
          "http:///path", "http://:80/", "http://h:0/", "http://h:65536/", "http://h:/",
          "http://h:8x/", "http://user:pw@h/", "http://h/a b", "http://h/\r\nX-Injected: 1", "//h/",
          "h/p", "", "http://[::1/", "http://h\t/"}) {
        SCOPED_TRACE(uri);
        request_ptr req(ghttp_request_new());
        ASSERT_TRUE(req);
        EXPECT_EQ(ghttp_set_uri(req.get(), uri), -1);
        // The return code may be ignored by a caller, so a request whose URI was refused must fail
        // to prepare as well.
        EXPECT_NE(ghttp_prepare(req.get()), 0);
    }
    request_ptr req(ghttp_request_new());
    EXPECT_EQ(ghttp_set_uri(req.get(), nullptr), -1);
}

// If a refusal left the first address in place, the request would still go out, to a target the
// caller had meant to replace.
TEST(GhttpUrl, RefusedUriReplacesAnEarlierGoodOne) {
    request_ptr req(ghttp_request_new());
    ASSERT_EQ(ghttp_set_uri(req.get(), "http://127.0.0.1:9/"), 0);
    ASSERT_EQ(ghttp_set_uri(req.get(), "ftp://127.0.0.1:9/"), -1);
    EXPECT_NE(ghttp_prepare(req.get()), 0);
    // Called although prepare failed: the error must come from process itself.
    EXPECT_EQ(ghttp_process(req.get()), ghttp_error);
}

}  // namespace
