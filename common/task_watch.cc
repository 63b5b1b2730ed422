// The watch of one repeating task: a running flag and the deadline of its current step, and
// the thread-local binding through which code deep in a task marks its steps.
#include "common/task_watch.h"

#include <algorithm>

namespace {

// Keeps one deadline per watch, which the working thread moves forward and a watcher compares with
// its own time. A run or binding puts its watch in this thread's pointer, where task_watch_step
// finds it, and restores the previous pointer when it goes, so nested ones must go in reverse
// order. Queries look at the watch itself, then at its lanes.
thread_local task_watch* t_current = nullptr;

int64_t ns_of(task_watch::clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void task_watch::begin(std::chrono::milliseconds budget) {
    // The deadline is stored first: a watcher that sees running_ true must not pair it with the
    // deadline left by an earlier run.
    step(budget);
    running_.store(true, std::memory_order_release);
}

void task_watch::end() {
    running_.store(false, std::memory_order_release);
}

void task_watch::step(std::chrono::milliseconds budget) {
    deadline_ns_.store(ns_of(clock::now() + allowance_ + budget), std::memory_order_release);
}

void task_watch::attach(const task_watch* lane) {
    const annotated_lock lock(lanes_mutex_);
    lanes_.push_back(lane);
}

void task_watch::detach(const task_watch* lane) {
    // A query holds this mutex while it visits the lanes, so once detach returns, no query through
    // this watch still uses the lane.
    const annotated_lock lock(lanes_mutex_);
    lanes_.erase(std::remove(lanes_.begin(), lanes_.end(), lane), lanes_.end());
}

std::chrono::milliseconds task_watch::overdue(clock::time_point now) const {
    std::chrono::milliseconds most(0);
    if (running_.load(std::memory_order_acquire)) {
        const int64_t late_ns = ns_of(now) - deadline_ns_.load(std::memory_order_acquire);
        if (late_ns > 0) {
            most = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::nanoseconds(late_ns));
        }
    }
    const annotated_lock lock(lanes_mutex_);
    // The largest lateness counts, not the sum: 200 ms here and 700 ms in a lane give 700 ms. Each
    // lane locks its own mutex under this one, so lanes must not form a cycle.
    for (const task_watch* lane : lanes_)
        most = std::max(most, lane->overdue(now));
    return most;
}

bool task_watch::on_time(clock::time_point now) const {
    if (running_.load(std::memory_order_acquire) &&
        ns_of(now) > deadline_ns_.load(std::memory_order_acquire))
        return false;
    const annotated_lock lock(lanes_mutex_);
    return std::all_of(lanes_.begin(), lanes_.end(),
                       [now](const task_watch* lane) { return lane->on_time(now); });
}

task_watch_run::task_watch_run(task_watch* watch, std::chrono::milliseconds budget)
    : watch_(watch), outer_(t_current) {
    t_current = watch_;
    watch_->begin(budget);
}

task_watch_run::~task_watch_run() {
    watch_->end();
    t_current = outer_;
}

task_watch_binding::task_watch_binding(task_watch* watch) : outer_(t_current) {
    t_current = watch;
}

task_watch_binding::~task_watch_binding() {
    t_current = outer_;
}

task_watch* task_watch_current() {
    return t_current;
}

void task_watch_step(std::chrono::milliseconds budget) {
    if (t_current != nullptr)
        t_current->step(budget);
}
