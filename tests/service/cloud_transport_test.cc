// Which endpoints the start-up warning names: plain http to a host that is not loopback.
#include "service/cloud_transport.h"

#include <gtest/gtest.h>

namespace {

TEST(CloudTransport, ClearTextOffThisMachineIsPlainHttpToANonLoopbackHost) {
    struct Case {
        const char* url;
        bool warned;
    };
    for (const Case& c : {Case{"http://cloud.example:9780", true}, Case{"http://10.1.2.3", true},
                          Case{"HTTP://[2001:db8::1]:80", true},
                          Case{"http://127.0.0.1:9780", false}, Case{"http://127.9.8.7", false},
                          Case{"http://LOCALHOST:1", false}, Case{"http://[::1]:9781", false},
                          Case{"https://cloud.example", false}, Case{"not a url", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_clear_text_off_host(c.url), c.warned);
    }
}

}  // namespace
