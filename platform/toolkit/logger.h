// toolkit::Logger: the process-wide logger of the platform kits, named after the executable's
// file name. Records go to every channel, either at once on the logging thread or through an
// installed writer (AsyncLogWriter). The service's own progress lines do not use it. All
// methods are safe from any thread. Log with the stream macros: InfoL << "text" << value;
#pragma once

#include <sys/time.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/annotated_mutex.h"

namespace toolkit {

enum LogLevel { LTrace = 0, LDebug, LInfo, LWarn, LError };

// One log record: where it was made, when, and its text.
struct LogContext {
    LogLevel level = LInfo;
    std::string file;      // source file of the logging call
    std::string function;  // name of the logging function
    int line = 0;
    struct timeval time {};
    std::string message;
};
using LogContextPtr = std::shared_ptr<LogContext>;

class Logger;

// A destination for records. write() may be called from the writer's thread or any logging
// thread; implementations serialise their own output.
class LogChannel {
  public:
    LogChannel(std::string name, LogLevel level) : name_(std::move(name)), level_(level) {}
    virtual ~LogChannel() = default;
    virtual void write(const Logger& logger, const LogContext& ctx) = 0;
    // Pushes buffered output out; called when the logger is flushed.
    virtual void flush() {}
    const std::string& name() const { return name_; }
    LogLevel level() const { return level_; }

  private:
    std::string name_;
    LogLevel level_;
};

// Takes records from the logger and hands them to Logger::writeChannels, possibly later.
class LogWriter {
  public:
    virtual ~LogWriter() = default;
    virtual void write(const LogContextPtr& ctx, Logger& logger) = 0;
};

class Logger {
  public:
    static Logger& Instance();

    explicit Logger(std::string name);
    const std::string& getName() const { return name_; }

    void add(const std::shared_ptr<LogChannel>& channel) EXCLUDES(mutex_);
    // Installs a writer; null removes it. The previous writer is destroyed outside the lock,
    // so an AsyncLogWriter writes its queued records before this returns.
    void setWriter(const std::shared_ptr<LogWriter>& writer) EXCLUDES(mutex_);

    void write(const LogContextPtr& ctx) EXCLUDES(mutex_);
    // Hands ctx to every channel now, on the calling thread.
    void writeChannels(const LogContext& ctx) EXCLUDES(mutex_);
    void flush() EXCLUDES(mutex_);

  private:
    const std::string name_;
    annotated_mutex mutex_;
    std::vector<std::shared_ptr<LogChannel>> channels_ GUARDED_BY(mutex_);
    std::shared_ptr<LogWriter> writer_ GUARDED_BY(mutex_);
};

// Collects one record's text and hands it to the logger when the statement ends.
class LogContextCapture {
  public:
    LogContextCapture(Logger& logger, LogLevel level, const char* file, const char* function,
                      int line);
    ~LogContextCapture();
    LogContextCapture(const LogContextCapture&) = delete;
    LogContextCapture& operator=(const LogContextCapture&) = delete;

    template <typename T>
    LogContextCapture& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

  private:
    Logger& logger_;
    LogContextPtr ctx_;
    std::ostringstream stream_;
};

}  // namespace toolkit

#define TOOLKIT_LOG(level)                                                                     \
    ::toolkit::LogContextCapture(::toolkit::Logger::Instance(), level, __FILE__, __FUNCTION__, \
                                 __LINE__)
#define TraceL TOOLKIT_LOG(::toolkit::LTrace)
#define DebugL TOOLKIT_LOG(::toolkit::LDebug)
#define InfoL TOOLKIT_LOG(::toolkit::LInfo)
#define WarnL TOOLKIT_LOG(::toolkit::LWarn)
#define ErrorL TOOLKIT_LOG(::toolkit::LError)
