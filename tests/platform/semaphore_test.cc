// The stop semaphore's contract: a post made before the wait is not lost, and each wait takes
// exactly one count, so the main thread wakes once per post.
#include "platform/toolkit/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(Semaphore, PostBeforeWaitIsNotLost) {
    toolkit::semaphore sem;
    sem.post();
    sem.wait();  // returns at once
    SUCCEED();
}

TEST(Semaphore, WaitReturnsOncePerPost) {
    toolkit::semaphore sem;
    std::thread poster([&] { sem.post(2); });
    sem.wait();
    sem.wait();
    poster.join();

    // Both counts are taken: a third wait blocks until the next post.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        sem.wait();
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "a wait returned without a count left";
    sem.post();
    waiter.join();
    EXPECT_TRUE(returned);
}
