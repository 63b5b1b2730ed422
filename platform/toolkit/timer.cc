#include "platform/toolkit/timer.h"

#include <cmath>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "common/annotated_mutex.h"
#include "platform/toolkit/event_poller_pool.h"
#include "platform/toolkit/logger.h"

namespace toolkit {

// Shared between the Timer and its queued task, so the task can outlive the Timer and find
// it cancelled.
struct Timer::State {
    // Set by the Timer's constructor before the first run is queued; read-only afterwards.
    std::function<bool()> cb;
    uint64_t interval_ms = 0;
    bool continue_when_exception = true;

    annotated_mutex mutex;
    std::condition_variable idle;
    bool cancelled GUARDED_BY(mutex) = false;
    bool running GUARDED_BY(mutex) = false;
    std::thread::id runner GUARDED_BY(mutex);

    // One run; the delay to the next one, 0 to end.
    uint64_t runOnce() EXCLUDES(mutex) {
        {
            const annotated_lock lock(mutex);
            if (cancelled)
                return 0;
            running = true;
            runner = std::this_thread::get_id();
        }
        bool again = false;
        try {
            again = cb();
        } catch (const std::exception& e) {
            ErrorL << "Exception occurred when do timer task: " << e.what();
            again = continue_when_exception;
        } catch (...) {
            // Not of the standard family, but a throw must not leave the timer marked running.
            ErrorL << "Unknown exception occurred when do timer task";
            again = continue_when_exception;
        }
        const annotated_lock lock(mutex);
        running = false;
        idle.notify_all();
        return (again && !cancelled) ? interval_ms : 0;
    }
};

Timer::Timer(float second, std::function<bool()> cb, const EventPoller::Ptr& poller,
             bool continue_when_exception)
    : state_(std::make_shared<State>()), poller_(poller) {
    if (!poller_)
        poller_ = EventPollerPool::Instance().getPoller();
    long ms = std::lround(static_cast<double>(second) * 1000.0);
    state_->interval_ms = ms < 1 ? 1 : static_cast<uint64_t>(ms);
    state_->cb = std::move(cb);
    state_->continue_when_exception = continue_when_exception;
    if (!poller_)
        return;  // the pool has been shut down: the timer never runs
    poller_->addLoad();
    std::weak_ptr<State> weak = state_;
    poller_->doDelayTask(state_->interval_ms, [weak]() -> uint64_t {
        auto state = weak.lock();
        return state ? state->runOnce() : 0;
    });
}

Timer::~Timer() {
    annotated_lock lock(state_->mutex);
    state_->cancelled = true;
    // A run cannot be waited for from inside itself.
    if (state_->running && state_->runner != std::this_thread::get_id()) {
        state_->idle.wait(lock.native(),
                          [this]() REQUIRES(state_->mutex) { return !state_->running; });
    }
    lock.unlock();
    if (poller_)
        poller_->removeLoad();
}

}  // namespace toolkit
