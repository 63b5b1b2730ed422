// Regression: a poller's constructor returned as soon as its thread had set the start flag,
// and destroyed the start signal on its stack while that thread could still be inside the
// signal's notify call. Found by ThreadSanitizer on every timer test; this test makes many
// pollers in a row so that the TSan build reports the fault at once if it comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/toolkit/event_poller.h"

TEST(EventPollerRegression, ConstructorOutlivesTheStartSignalOfItsThread) {
    for (int i = 0; i < 40; ++i) {
        toolkit::EventPoller poller("regression " + std::to_string(i));
        EXPECT_FALSE(poller.isCurrentThread());
        std::atomic<bool> ran{false};
        poller.doDelayTask(0, [&ran] {
            ran = true;
            return uint64_t{0};
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ran && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ran) << "poller " << i;
    }
}
