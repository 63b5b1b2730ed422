/*
 * Builds a fixed set of pollers and shares them out by load. The mutex guards only the list; each
 * poller runs its tasks on its own thread.
 */
#include "platform/toolkit/event_poller_pool.h"

#include <algorithm>
#include <string>
#include <thread>

namespace toolkit {

namespace {

// The daemon's two timers, each on a thread of its own.
constexpr unsigned kMinPollers = 2;

}  // namespace

EventPollerPool& EventPollerPool::Instance() {
    static EventPollerPool pool(std::thread::hardware_concurrency());
    return pool;
}

EventPollerPool::EventPollerPool(unsigned cpus) {
    // A count of 0 or 1 gives 2 pollers; 8 gives 8.
    unsigned n = std::max(cpus, kMinPollers);
    for (unsigned i = 0; i < n; ++i) {
        pollers_.push_back(std::make_shared<EventPoller>("poller " + std::to_string(i)));
    }
}

EventPoller::Ptr EventPollerPool::getPoller() {
    const annotated_lock lock(mutex_);
    EventPoller::Ptr best;
    for (auto& p : pollers_) {
        // On a tie the earlier poller wins. The load is not raised here, so callers must use
        // addLoad() themselves.
        if (!best || p->load() < best->load())
            best = p;
    }
    return best;
}

size_t EventPollerPool::size() const {
    const annotated_lock lock(mutex_);
    return pollers_.size();
}

void EventPollerPool::shutdown() {
    std::vector<EventPoller::Ptr> pollers;
    {
        const annotated_lock lock(mutex_);
        // Joining happens after the lock is released: a running task that calls getPoller() would
        // otherwise block while this thread waits for it.
        pollers.swap(pollers_);
    }
    for (auto& p : pollers)
        p->shutdown();
}

}  // namespace toolkit
