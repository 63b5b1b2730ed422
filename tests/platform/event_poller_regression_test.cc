// Regression: a poller's constructor returned as soon as its thread had set the start flag,
// and destroyed the start signal on its stack while that thread could still be inside the
// signal's notify call. Found by ThreadSanitizer on every timer test; this test makes many
// pollers in a row so that the TSan build reports the fault at once if it comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/toolkit/event_poller.h"
#include "tests/support/poll_until.h"

TEST(EventPollerRegression, ConstructorOutlivesTheStartSignalOfItsThread) {
    for (int i = 0; i < 40; ++i) {
        toolkit::EventPoller poller("regression " + std::to_string(i));
        EXPECT_FALSE(poller.isCurrentThread());
        std::atomic<bool> ran{false};
        poller.doDelayTask(0, [&ran] {
            ran = true;
            return uint64_t{0};
        });
        EXPECT_TRUE(poll_until([&ran] { return ran.load(); }, std::chrono::seconds(5),
                               std::chrono::milliseconds(1)))
            << "poller " << i;
    }
}
