/*
 * post() raises a count under the mutex and wakes waiters after releasing it; wait() sleeps until
 * the count is positive, then takes one.
 */
#include "platform/toolkit/semaphore.h"

namespace toolkit {

void semaphore::post(size_t n) {
    {
        const annotated_lock lock(mutex_);
        count_ += n;
    }
    if (n == 1) {
        cond_.notify_one();
    } else {
        cond_.notify_all();
    }
}

void semaphore::wait() {
    annotated_lock lock(mutex_);
    cond_.wait(lock.native(), [this]() REQUIRES(mutex_) { return count_ > 0; });
    --count_;
}

}  // namespace toolkit
