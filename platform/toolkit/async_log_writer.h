// toolkit::AsyncLogWriter: queues the logger's records and writes them to the channels on one
// background thread. The backlog is capped; records beyond it are dropped and their number is
// reported in a warning once the queue drains. Destruction writes every queued record, then
// joins the thread. write() is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <utility>

#include "common/annotated_mutex.h"
#include "platform/toolkit/logger.h"

namespace toolkit {

class AsyncLogWriter : public LogWriter {
  public:
    static constexpr size_t kMaxBacklog = 10000;

    AsyncLogWriter();
    ~AsyncLogWriter() override;

    void write(const LogContextPtr& ctx, Logger& logger) override EXCLUDES(mutex_);

  private:
    void run() EXCLUDES(mutex_);

    annotated_mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::pair<LogContextPtr, Logger*>> queue_ GUARDED_BY(mutex_);
    Logger* last_logger_ GUARDED_BY(mutex_) = nullptr;  // receives the dropped-records warning
    size_t dropped_ GUARDED_BY(mutex_) = 0;
    bool exiting_ GUARDED_BY(mutex_) = false;

    std::thread thread_;  // last member: starts after the state above exists
};

}  // namespace toolkit
