// The report lane's thread and the hand-over of one report at a time. One condition variable
// serves both sides: there is one sender (the worker) and one runner (the lane's thread).
#include "reports/report_lane.h"

#include <utility>

report_lane::report_lane(std::chrono::milliseconds allowance)
    : watch_(allowance), thread_([this] { work(); }) {}

report_lane::~report_lane() {
    {
        const annotated_lock lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void report_lane::send(std::function<void()> report) {
    annotated_lock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return open() < kReportLaneDepth; });
    next_.push_back(std::move(report));
    changed_.notify_all();
}

void report_lane::wait_idle() {
    annotated_lock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return idle(); });
}

void report_lane::work() {
    // Every exchange a report makes marks its step on the lane's own watch.
    const task_watch_binding binding(&watch_);
    annotated_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return quit_ || !next_.empty(); });
        if (next_.empty())
            return;  // quit_, nothing handed over
        std::function<void()> report = std::move(next_.front());
        next_.pop_front();
        running_ = true;
        lock.unlock();
        watch_.begin(std::chrono::milliseconds(0));
        report();
        watch_.end();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}
