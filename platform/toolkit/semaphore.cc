#include "platform/toolkit/semaphore.h"

namespace toolkit {

void semaphore::post(size_t n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += n;
    }
    if (n == 1) {
        cond_.notify_one();
    } else {
        cond_.notify_all();
    }
}

void semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

}  // namespace toolkit
