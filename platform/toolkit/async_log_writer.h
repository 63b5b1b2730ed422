// toolkit::AsyncLogWriter: queues the logger's records and writes them to the channels on one
// background thread. The backlog is capped; records beyond it are dropped and their number is
// reported in a warning once the queue drains. Destruction writes every queued record, then
// joins the thread. write() is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/toolkit/logger.h"

namespace toolkit {

class AsyncLogWriter : public LogWriter {
  public:
    static constexpr size_t kMaxBacklog = 10000;

    AsyncLogWriter();
    ~AsyncLogWriter() override;

    void write(const LogContextPtr& ctx, Logger& logger) override;

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cond_;
    // State below is protected by mutex_.
    std::deque<std::pair<LogContextPtr, Logger*>> queue_;
    Logger* last_logger_ = nullptr;  // receives the dropped-records warning
    size_t dropped_ = 0;
    bool exiting_ = false;

    std::thread thread_;  // last member: starts after the state above exists
};

}  // namespace toolkit
