// toolkit::EventPollerPool: the process-wide set of pollers, one thread per hardware thread,
// created at first use. getPoller() hands out the least-loaded one. Safe from any thread;
// shutdown() is for the end of the process, after every timer has been released.
#pragma once

#include <mutex>
#include <vector>

#include "platform/toolkit/event_poller.h"

namespace toolkit {

class EventPollerPool {
  public:
    static EventPollerPool& Instance();

    // The poller with the fewest bound timers; null after shutdown().
    EventPoller::Ptr getPoller();
    size_t size() const;

    // Stops and joins every poller thread. Idempotent.
    void shutdown();

  private:
    EventPollerPool();

    mutable std::mutex mutex_;
    std::vector<EventPoller::Ptr> pollers_;  // guarded by mutex_ (cleared by shutdown)
};

}  // namespace toolkit
