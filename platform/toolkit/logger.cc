/*
 * Carries a record from a log statement to the channels. LogContextCapture gathers the text and
 * passes it on in its destructor; Logger::write then gives it to the installed writer, or straight
 * to writeChannels if there is none. The mutex guards the channel list and the writer pointer, and
 * is released before either is called.
 */
#include "platform/toolkit/logger.h"

#include <utility>

#include "platform/toolkit/exe_path.h"

namespace toolkit {

Logger& Logger::Instance() {
    // Never destroyed: poller and writer threads may still log while static objects go.
    static Logger* logger = new Logger(exeName());
    return *logger;
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::add(const std::shared_ptr<LogChannel>& channel) {
    const annotated_lock lock(mutex_);
    channels_.push_back(channel);
}

void Logger::setWriter(const std::shared_ptr<LogWriter>& writer) {
    std::shared_ptr<LogWriter> old;
    {
        const annotated_lock lock(mutex_);
        old = std::move(writer_);
        writer_ = writer;
    }
    old.reset();  // may join the writer's thread, which takes mutex_ to reach the channels
}

void Logger::write(const LogContextPtr& ctx) {
    std::shared_ptr<LogWriter> writer;
    {
        const annotated_lock lock(mutex_);
        // This copy keeps the writer alive through the call below, even if setWriter() replaces it
        // meanwhile.
        writer = writer_;
    }
    if (writer) {
        writer->write(ctx, *this);
    } else {
        writeChannels(*ctx);
    }
}

void Logger::writeChannels(const LogContext& ctx) {
    std::vector<std::shared_ptr<LogChannel>> channels;
    {
        const annotated_lock lock(mutex_);
        channels = channels_;
    }
    for (auto& channel : channels) {
        // The channel's level is a minimum: one set to LWarn (3) takes LWarn and LError (4) but
        // skips LInfo (2).
        if (ctx.level >= channel->level())
            channel->write(*this, ctx);
    }
}

// Reaches the channels only; it does not wait for records still queued in a writer.
void Logger::flush() {
    std::vector<std::shared_ptr<LogChannel>> channels;
    {
        const annotated_lock lock(mutex_);
        channels = channels_;
    }
    for (auto& channel : channels)
        channel->flush();
}

LogContextCapture::LogContextCapture(Logger& logger, LogLevel level, const char* file,
                                     const char* function, int line)
    : logger_(logger), ctx_(std::make_shared<LogContext>()) {
    ctx_->level = level;
    ctx_->file = file;
    ctx_->function = function;
    ctx_->line = line;
    // Taken before the text is streamed in, so a record written later from a queue still shows
    // when it was logged.
    gettimeofday(&ctx_->time, nullptr);
}

LogContextCapture::~LogContextCapture() {
    ctx_->message = stream_.str();
    logger_.write(ctx_);
}

}  // namespace toolkit
