// report_lane: the thread that sends one transfer worker's segment reports, so that a channel's
// next upload can go out while its last report is still being answered. It runs the reports
// handed to it one at a time, in the order given, and holds at most one: send() waits until the
// report before has been answered (or parked), so a report being retried holds at most one
// upload of its channel ahead. The lane's thread keeps its own device API connection, as every
// thread does, and has a task watch of its own, which the worker attaches to the pass's watch
// beside its own. send() and wait_idle() are called by the lane's worker only; the reports run
// on the lane's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "common/annotated_mutex.h"
#include "common/task_watch.h"

class report_lane {
  public:
    // allowance: of the lane's task watch. The thread starts at once.
    explicit report_lane(std::chrono::milliseconds allowance);
    ~report_lane();  // lets the report under way finish, then ends the thread
    report_lane(const report_lane&) = delete;
    report_lane& operator=(const report_lane&) = delete;

    // Hands report over once the one handed before it is done; does not wait for report itself.
    void send(std::function<void()> report) EXCLUDES(mutex_);
    // Returns once the report handed over last is done.
    void wait_idle() EXCLUDES(mutex_);

    task_watch& watch() { return watch_; }

  private:
    void work() EXCLUDES(mutex_);
    bool idle() const REQUIRES(mutex_) { return !next_ && !running_; }

    task_watch watch_;

    // State below is protected by mutex_.
    annotated_mutex mutex_;
    std::condition_variable changed_;                // a report came, one was done, or quit_
    std::function<void()> next_ GUARDED_BY(mutex_);  // handed over, not yet taken
    bool running_ GUARDED_BY(mutex_) = false;        // the lane's thread runs a report
    bool quit_ GUARDED_BY(mutex_) = false;

    std::thread thread_;  // last: starts once the state above exists
};
