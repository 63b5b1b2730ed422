// toolkit::semaphore: a counting semaphore. post() and wait() are safe from any thread; a post
// made before the wait is not lost. post() is not async-signal-safe: signal handlers hand
// their wake-up to an ordinary thread, which posts.
#pragma once

#include <condition_variable>
#include <cstddef>

#include "common/annotated_mutex.h"

namespace toolkit {

class semaphore {
  public:
    void post(size_t n = 1) EXCLUDES(mutex_);
    void wait() EXCLUDES(mutex_);

  private:
    annotated_mutex mutex_;
    std::condition_variable cond_;
    size_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace toolkit
