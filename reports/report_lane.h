// report_lane: a thread that finishes one channel's stored files (their bookings made durable,
// the files removed, their reports sent) and sends its parked reports again, so that the
// channel's next uploads can go out while its last reports are still being answered. It runs
// what is handed to it one at a time, in the order given, and holds at most kReportLaneDepth:
// send() waits while that many are open, and the bookings of the files waiting on the lane
// share one flush of the journal. The upload cycle keeps a pool of lanes and binds one to each
// channel with reports open. The lane's thread keeps its own device API connection, as every
// thread does, and has a task watch of its own, which runs only while a job does and which
// the cycle attaches to the upload task's watch. send() and wait_idle() are called by one
// thread at a time (the cycle hands jobs over under its lock); the jobs run on the lane's
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "common/annotated_mutex.h"
#include "common/task_watch.h"

// How many stored files a lane holds at most, the one it runs included.
constexpr size_t kReportLaneDepth = 8;

class report_lane {
  public:
    // allowance: of the lane's task watch. The thread starts at once.
    explicit report_lane(std::chrono::milliseconds allowance);
    ~report_lane();  // lets the report under way finish, then ends the thread
    report_lane(const report_lane&) = delete;
    report_lane& operator=(const report_lane&) = delete;

    // Hands report over once fewer than kReportLaneDepth are open; does not wait for it.
    void send(std::function<void()> report) EXCLUDES(mutex_);
    // Returns once every report handed over is done.
    void wait_idle() EXCLUDES(mutex_);

    task_watch& watch() { return watch_; }

  private:
    void work() EXCLUDES(mutex_);
    bool idle() const REQUIRES(mutex_) { return next_.empty() && !running_; }
    size_t open() const REQUIRES(mutex_) { return next_.size() + (running_ ? 1 : 0); }

    task_watch watch_;

    // State below is protected by mutex_.
    annotated_mutex mutex_;
    std::condition_variable changed_;  // a report came, one was done, or quit_
    std::deque<std::function<void()>> next_ GUARDED_BY(mutex_);  // handed over, not yet taken
    bool running_ GUARDED_BY(mutex_) = false;                    // the lane's thread runs a report
    bool quit_ GUARDED_BY(mutex_) = false;

    std::thread thread_;  // last: starts once the state above exists
};
