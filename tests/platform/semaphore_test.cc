#include "platform/toolkit/semaphore.h"

#include <gtest/gtest.h>

#include <thread>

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
}
