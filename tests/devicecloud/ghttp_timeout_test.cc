// A new request's time-out: the client's own 10 s, which the end-to-end tests may divide
// (common/wait_divisor.h) and a unit test may replace; neither is set here, so these are the
// product's figures.
#include <gtest/gtest.h>

#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request.h"
#include "devicecloud/ghttp_request_ptr.h"
#include "devicecloud/ghttp_test_seam.h"

namespace {

long timeout_of_new_request() {
    ghttp_request_ptr req(ghttp_request_new());
    EXPECT_TRUE(req);
    return req ? req->timeout_ms : -1;
}

TEST(GhttpTimeout, ANewRequestWaitsTenSecondsAndItsWholeExchangeFifteen) {
    EXPECT_EQ(timeout_of_new_request(), 10000);
    EXPECT_EQ(ghttp_transfer_budget_ms(timeout_of_new_request(), 512, 0), 15000);
    ghttp_set_default_timeout_for_test(200);
    EXPECT_EQ(timeout_of_new_request(), 200);
    ghttp_set_default_timeout_for_test(0);
    EXPECT_EQ(timeout_of_new_request(), 10000);
}

}  // namespace
