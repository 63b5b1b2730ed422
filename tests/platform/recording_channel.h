// A log channel that keeps every record it receives, for tests that check what was logged.
#pragma once

#include <mutex>
#include <vector>

#include "platform/toolkit/logger.h"

class recording_channel : public toolkit::LogChannel {
  public:
    recording_channel() : LogChannel("recording_channel", toolkit::LTrace) {}
    void write(const toolkit::Logger&, const toolkit::LogContext& ctx) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(ctx);
    }
    std::vector<toolkit::LogContext> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<toolkit::LogContext> records_;
};
