// toolkit::EventPollerPool: the process-wide set of pollers, one thread per hardware thread
// but never fewer than two, created at first use. getPoller() hands out the least-loaded one,
// so the daemon's refresh and upload timers always get a thread each: on a one-core host a
// refresh stalled by the database must not stall uploads with it. Safe from any thread;
// shutdown() is for the end of the process, after every timer has been released.
#pragma once

#include <vector>

#include "common/annotated_mutex.h"
#include "platform/toolkit/event_poller.h"

namespace toolkit {

class EventPollerPool {
  public:
    static EventPollerPool& Instance();

    // The poller with the fewest bound timers; null after shutdown().
    EventPoller::Ptr getPoller() EXCLUDES(mutex_);
    size_t size() const EXCLUDES(mutex_);

    // Stops and joins every poller thread. Idempotent.
    void shutdown() EXCLUDES(mutex_);

    // A pool of its own for a host with cpus hardware threads (0: the system could not
    // tell); Instance() passes the system's count.
    explicit EventPollerPool(unsigned cpus);
    EventPollerPool(const EventPollerPool&) = delete;
    EventPollerPool& operator=(const EventPollerPool&) = delete;

  private:
    mutable annotated_mutex mutex_;
    std::vector<EventPoller::Ptr> pollers_ GUARDED_BY(mutex_);  // cleared by shutdown
};

}  // namespace toolkit
