// task_watch: how a repeating task stands, for the service's watchdog. A task that runs marks
// each step it begins with the time that step may take; a watcher on another thread asks
// whether the running step is still within it. The refresh and the upload pass each have one
// (the daemon binds it around each run); the HTTP client marks every exchange with its own
// time limit, so a pass that works through a long backlog stays alive while each step keeps
// to its limit. A task that hands its work to helper threads (the upload cycle's transfers and
// report lanes) attaches their watches as lanes: the task is on time when its own run (if one
// is under way) and every lane are, so one hung helper stops the watchdog's pings. A helper's
// watch runs only while it works on something: one that waits for work is never late.
// Safe from any thread: the own state is two atomics, the lanes are under a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/annotated_mutex.h"

class task_watch {
  public:
    using clock = std::chrono::steady_clock;

    // allowance: how long the task's own work between marked steps may take (listing a
    // directory, a file's metadata, a print); every step gets it on top of its own limit.
    explicit task_watch(std::chrono::milliseconds allowance) : allowance_(allowance) {}
    task_watch(const task_watch&) = delete;
    task_watch& operator=(const task_watch&) = delete;

    // A run begins (budget: its first step's own limit) or ends.
    void begin(std::chrono::milliseconds budget);
    void end();
    // The running task begins a step that may take budget, plus the allowance.
    void step(std::chrono::milliseconds budget);

    // False only while its own run or a lane's is under way whose current step is past its
    // limit.
    bool on_time(clock::time_point now) const EXCLUDES(lanes_mutex_);
    // How long the current step is overdue at now; zero when on time or idle.
    std::chrono::milliseconds overdue(clock::time_point now) const EXCLUDES(lanes_mutex_);
    std::chrono::milliseconds allowance() const { return allowance_; }

    // While attached, lane's standing counts beside this watch's own (see above). The lane
    // must stay alive until detached.
    void attach(const task_watch* lane) EXCLUDES(lanes_mutex_);
    void detach(const task_watch* lane) EXCLUDES(lanes_mutex_);

  private:
    mutable annotated_mutex lanes_mutex_;
    std::vector<const task_watch*> lanes_ GUARDED_BY(lanes_mutex_);
    const std::chrono::milliseconds allowance_;
    std::atomic<bool> running_{false};
    std::atomic<int64_t> deadline_ns_{0};  // steady clock, while running_
};

// Binds a watch to the calling thread for one run of its task: begin() now, end() when it
// goes. Only one per thread at a time; the task's thread only.
class task_watch_run {
  public:
    task_watch_run(task_watch* watch, std::chrono::milliseconds budget);
    ~task_watch_run();
    task_watch_run(const task_watch_run&) = delete;
    task_watch_run& operator=(const task_watch_run&) = delete;

  private:
    task_watch* watch_;
    task_watch* outer_;
};

// Binds watch to the calling thread (a helper thread's own watch) until the binding goes,
// without beginning or ending a run.
class task_watch_binding {
  public:
    explicit task_watch_binding(task_watch* watch);
    ~task_watch_binding();
    task_watch_binding(const task_watch_binding&) = delete;
    task_watch_binding& operator=(const task_watch_binding&) = delete;

  private:
    task_watch* outer_;
};

// The watch bound to the calling thread, or null.
task_watch* task_watch_current();

// The calling thread's task (if a watch is bound to it) begins a step that may take budget.
// A thread without a watch is not affected. Called by the HTTP client before each exchange.
void task_watch_step(std::chrono::milliseconds budget);
