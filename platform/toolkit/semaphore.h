// toolkit::semaphore: a counting semaphore. post() and wait() are safe from any thread; a post
// made before the wait is not lost. post() is not async-signal-safe: signal handlers hand
// their wake-up to an ordinary thread, which posts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace toolkit {

class semaphore {
  public:
    void post(size_t n = 1);
    void wait();

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t count_ = 0;  // guarded by mutex_
};

}  // namespace toolkit
