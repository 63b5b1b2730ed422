/*
 * Moves log records from the logging threads to one background thread, which passes them to
 * Logger::writeChannels. Both sides share the queue, the drop count and the exit flag under one
 * mutex, and a condition variable wakes the thread. Destruction raises the flag first and then
 * joins, so the thread can finish the queue.
 */
#include "platform/toolkit/async_log_writer.h"

#include <pthread.h>

#include <string>

namespace toolkit {

AsyncLogWriter::AsyncLogWriter() : thread_([this] { run(); }) {}

AsyncLogWriter::~AsyncLogWriter() {
    {
        const annotated_lock lock(mutex_);
        // Set under the lock so that the thread cannot test its wait condition, miss the change
        // and then sleep through the notify.
        exiting_ = true;
    }
    cond_.notify_all();
    thread_.join();
}

void AsyncLogWriter::write(const LogContextPtr& ctx, Logger& logger) {
    {
        const annotated_lock lock(mutex_);
        last_logger_ = &logger;
        if (queue_.size() >= kMaxBacklog) {
            ++dropped_;
            return;
        }
        queue_.emplace_back(ctx, &logger);
    }
    cond_.notify_one();
}

void AsyncLogWriter::run() {
    pthread_setname_np(pthread_self(), "async log");
    annotated_lock lock(mutex_);
    for (;;) {
        cond_.wait(lock.native(),
                   [this]() REQUIRES(mutex_) { return exiting_ || !queue_.empty(); });
        if (queue_.empty() && exiting_)
            break;
        // Swap the queue out and write it without the lock.
        std::deque<std::pair<LogContextPtr, Logger*>> batch;
        batch.swap(queue_);
        size_t dropped = dropped_;
        dropped_ = 0;
        Logger* logger = last_logger_;
        // Channel output can be slow; with mutex_ held, every logging thread would wait for it in
        // write().
        lock.unlock();
        for (auto& record : batch)
            record.second->writeChannels(*record.first);
        if (dropped > 0 && logger != nullptr) {
            LogContext note;
            note.level = LWarn;
            note.file = __FILE__;
            note.function = __FUNCTION__;
            note.line = __LINE__;
            gettimeofday(&note.time, nullptr);
            note.message = "log backlog full, dropped " + std::to_string(dropped) + " records";
            logger->writeChannels(note);
        }
        lock.lock();
    }
}

}  // namespace toolkit
