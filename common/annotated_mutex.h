// annotated_mutex and annotated_lock: a std::mutex and its scoped lock that clang's
// thread-safety analysis understands (libstdc++'s own carry no capability attributes), so that
// members marked GUARDED_BY(mutex_) are checked at compile time (common/thread_annotations.h).
// annotated_lock holds the mutex for its scope and may let go of it and take it again in the
// middle, as std::unique_lock does; a condition variable waits on its native() lock. Used by
// every class and file of the daemon that keeps state under a mutex; any thread.
#pragma once

#include <mutex>

#include "common/thread_annotations.h"

class CAPABILITY("mutex") annotated_mutex {
  public:
    annotated_mutex() = default;
    annotated_mutex(const annotated_mutex&) = delete;
    annotated_mutex& operator=(const annotated_mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

  private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY annotated_lock {
  public:
    explicit annotated_lock(annotated_mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~annotated_lock() RELEASE() {}
    annotated_lock(const annotated_lock&) = delete;
    annotated_lock& operator=(const annotated_lock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }
    // For std::condition_variable::wait, which lets go of the mutex while it sleeps and holds
    // it again when it returns: to the analysis the mutex stays held throughout. A wait's
    // predicate is a lambda of its own, marked REQUIRES(the mutex).
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};
