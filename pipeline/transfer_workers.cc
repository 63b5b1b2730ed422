// The transfer workers' threads and the hand-over of one pass's jobs. A job is taken whole by
// one worker; the pass's thread waits for the last one.
#include "pipeline/transfer_workers.h"

#include <utility>

namespace {
// The allowance of the workers' watches when the pass runs without a watch of its own.
constexpr std::chrono::milliseconds kDefaultAllowance(5000);
}  // namespace

transfer_workers::transfer_workers(size_t count) : count_(count == 0 ? 1 : count) {}

transfer_workers::~transfer_workers() {
    {
        const annotated_lock lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) {
        if (w->thread.joinable())
            w->thread.join();
    }
}

void transfer_workers::start(std::chrono::milliseconds allowance) {
    workers_.reserve(count_);
    for (size_t i = 0; i < count_; ++i) {
        workers_.push_back(std::make_unique<worker>(allowance));
        worker* w = workers_.back().get();
        w->thread = std::thread([this, w] { work(w); });
    }
}

void transfer_workers::run_all(std::vector<job> jobs) {
    if (jobs.empty())
        return;
    task_watch* pass_watch = task_watch_current();
    if (workers_.empty())
        start(pass_watch != nullptr ? pass_watch->allowance() : kDefaultAllowance);
    if (pass_watch != nullptr) {
        for (auto& w : workers_) {
            pass_watch->attach(&w->watch);
            pass_watch->attach(&w->lane.watch());
        }
    }
    {
        annotated_lock lock(mutex_);
        jobs_ = std::move(jobs);
        next_ = 0;
        unfinished_ = jobs_.size();
        wake_.notify_all();
        done_.wait(lock.native(), [this]() REQUIRES(mutex_) { return unfinished_ == 0; });
        jobs_.clear();
    }
    if (pass_watch != nullptr) {
        for (auto& w : workers_) {
            pass_watch->detach(&w->watch);
            pass_watch->detach(&w->lane.watch());
        }
        pass_watch->step(std::chrono::milliseconds(0));  // the pass's own work goes on
    }
}

void transfer_workers::work(worker* self) {
    // Every exchange this thread makes marks its step on the worker's own watch.
    const task_watch_binding binding(&self->watch);
    annotated_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock.native(),
                   [this]() REQUIRES(mutex_) { return quit_ || next_ < jobs_.size(); });
        if (next_ >= jobs_.size())
            return;  // quit_, nothing left to take
        job current = std::move(jobs_[next_++]);
        lock.unlock();
        self->watch.begin(std::chrono::milliseconds(0));
        current(self->lane);
        self->watch.end();
        self->lane.wait_idle();
        lock.lock();
        if (--unfinished_ == 0)
            done_.notify_all();
    }
}
