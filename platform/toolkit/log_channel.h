// The logger's two destinations. ConsoleChannel writes coloured records to standard output;
// FileChannel appends plain records to a file (by default the executable's path + ".log"),
// opened at the first record, and only if it is a regular file that is not a symbolic link. A file
// that cannot be opened or written loses its records but never stops the process; opening is
// retried at most once a second. write() is safe from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/annotated_mutex.h"
#include "platform/toolkit/logger.h"
#include "platform/toolkit/regular_file.h"

namespace toolkit {

class ConsoleChannel : public LogChannel {
  public:
    explicit ConsoleChannel(const std::string& name = "ConsoleChannel", LogLevel level = LTrace);
    void write(const Logger& logger, const LogContext& ctx) override;
    void flush() override;
};

class FileChannel : public LogChannel {
  public:
    // An empty path means the executable's full path followed by ".log".
    explicit FileChannel(const std::string& name = "FileChannel", const std::string& path = "",
                         LogLevel level = LTrace);
    void write(const Logger& logger, const LogContext& ctx) override EXCLUDES(mutex_);
    void flush() override EXCLUDES(mutex_);
    const std::string& path() const { return path_; }

  private:
    const std::string path_;
    annotated_mutex mutex_;
    FilePtr file_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point next_open_attempt_ GUARDED_BY(mutex_);
};

}  // namespace toolkit
