// toolkit::EventPoller: one worker thread that runs delayed, repeating tasks in due order.
// A task returns the delay in milliseconds to its next run, or 0 to end. Runs that fall due
// together form one batch; a repeat is measured from the batch's start, so intervals run
// start to start, and a task has at most one pending run. doDelayTask() and load counting
// are safe from any thread; tasks run only on the poller's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/annotated_mutex.h"

namespace toolkit {

class EventPoller {
  public:
    using Ptr = std::shared_ptr<EventPoller>;
    using Clock = std::chrono::steady_clock;
    // Returns the delay to the next run in milliseconds; 0 ends the task.
    using DelayTask = std::function<uint64_t()>;

    explicit EventPoller(std::string name);
    // Stops and joins the thread. Must not run on the poller's own thread: the pool keeps
    // every poller until its shutdown(), which the main thread calls.
    ~EventPoller();
    EventPoller(const EventPoller&) = delete;
    EventPoller& operator=(const EventPoller&) = delete;

    // Schedules task to run delay_ms from now. Safe from any thread.
    void doDelayTask(uint64_t delay_ms, DelayTask task) EXCLUDES(mutex_);

    // Ends the thread after the batch in progress; pending tasks are dropped. Idempotent.
    void shutdown() EXCLUDES(mutex_);

    bool isCurrentThread() const { return std::this_thread::get_id() == thread_id_; }

    // Number of timers bound to this poller; the pool hands out the least-loaded poller.
    size_t load() const { return load_.load(); }
    void addLoad() { ++load_; }
    void removeLoad() { --load_; }

  private:
    void run() EXCLUDES(mutex_);

    std::string name_;
    std::atomic<size_t> load_{0};

    annotated_mutex mutex_;
    std::condition_variable cond_;
    std::multimap<Clock::time_point, DelayTask> due_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;

    // Written once by the poller's thread before the constructor returns (the start-up
    // handshake orders it before any other thread reads it); read-only afterwards.
    std::thread::id thread_id_;
    std::thread thread_;  // last member: starts after the state above exists
};

}  // namespace toolkit
