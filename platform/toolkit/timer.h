// toolkit::Timer: runs a task repeatedly on one poller thread, every `second` seconds measured
// start to start, first one interval after construction. The task answers true to run again.
// A std::exception thrown by the task is logged at error level; the timer then keeps its
// schedule if continue_when_exception is set. Destroying the Timer cancels it and, unless
// called from the task itself, waits for a run in progress. Construct and destroy from any
// thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/toolkit/event_poller.h"

namespace toolkit {

class Timer {
  public:
    using Ptr = std::shared_ptr<Timer>;

    // An empty poller takes the least-loaded one from EventPollerPool. The interval becomes
    // whole milliseconds, at least 1.
    Timer(float second, std::function<bool()> cb, const EventPoller::Ptr& poller,
          bool continue_when_exception = true);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state_;
    EventPoller::Ptr poller_;
};

}  // namespace toolkit
