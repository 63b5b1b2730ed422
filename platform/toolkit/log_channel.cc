#include "platform/toolkit/log_channel.h"

#include <unistd.h>

#include "platform/toolkit/exe_path.h"
#include "platform/toolkit/log_format.h"

namespace toolkit {

ConsoleChannel::ConsoleChannel(const std::string& name, LogLevel level) : LogChannel(name, level) {}

void ConsoleChannel::write(const Logger& logger, const LogContext& ctx) {
    std::string text = formatLogRecord(logger.getName(), getpid(), ctx, true);
    // One fwrite per record: stdio locks the stream, so records never interleave with each
    // other or with the service's own printf lines.
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void ConsoleChannel::flush() {
    fflush(stdout);
}

FileChannel::FileChannel(const std::string& name, const std::string& path, LogLevel level)
    : LogChannel(name, level), path_(path.empty() ? exeFullPath() + ".log" : path) {}

void FileChannel::write(const Logger& logger, const LogContext& ctx) {
    std::string text = formatLogRecord(logger.getName(), getpid(), ctx, false);
    const annotated_lock lock(mutex_);
    if (!file_) {
        auto now = std::chrono::steady_clock::now();
        if (now < next_open_attempt_)
            return;
        file_ = openRegularFile(path_, "a");
        if (!file_) {
            next_open_attempt_ = now + std::chrono::seconds(1);
            return;
        }
    }
    if (fwrite(text.data(), 1, text.size(), file_.get()) != text.size() ||
        fflush(file_.get()) != 0) {
        // Full disk or a vanished mount: drop the handle and open afresh later.
        file_.reset();
        next_open_attempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
}

void FileChannel::flush() {
    const annotated_lock lock(mutex_);
    if (file_)
        fflush(file_.get());
}

}  // namespace toolkit
