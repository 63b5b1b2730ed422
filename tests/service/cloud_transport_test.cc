// Which endpoints the start-up warning names: plain http to a host that is not loopback.
#include "service/cloud_transport.h"

#include <gtest/gtest.h>

namespace {

TEST(CloudTransport, ClearTextOffThisMachineIsPlainHttpToANonLoopbackHost) {
    struct test_case {
        const char* url;
        bool warned;
    };
    for (const test_case& c :
         {test_case{"http://cloud.example:9780", true}, test_case{"http://10.1.2.3", true},
          test_case{"HTTP://[2001:db8::1]:80", true}, test_case{"http://127.0.0.1:9780", false},
          test_case{"http://127.9.8.7", false}, test_case{"http://LOCALHOST:1", false},
          test_case{"http://[::1]:9781", false}, test_case{"https://cloud.example", false},
          test_case{"not a url", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_clear_text_off_host(c.url), c.warned);
    }
}

}  // namespace
