#include "platform/toolkit/event_poller.h"

#include <pthread.h>

#include <exception>
#include <utility>
#include <vector>

#include "platform/toolkit/logger.h"

namespace toolkit {

namespace {

// The constructor's wait for the new thread to record its id; lives on the constructor's
// stack.
struct start_handshake {
    annotated_mutex mutex;
    std::condition_variable started;
    bool ready GUARDED_BY(mutex) = false;
};

}  // namespace

EventPoller::EventPoller(std::string name) : name_(std::move(name)) {
    start_handshake handshake;
    thread_ = std::thread([&] {
        {
            const annotated_lock lock(handshake.mutex);
            thread_id_ = std::this_thread::get_id();
            handshake.ready = true;
            // Under the lock: the constructor may return, and destroy the handshake, as soon
            // as it sees ready.
            handshake.started.notify_one();
        }
        // Thread names are cut to 15 bytes by the kernel; an error here is harmless.
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        run();
    });
    annotated_lock lock(handshake.mutex);
    handshake.started.wait(lock.native(),
                           [&]() REQUIRES(handshake.mutex) { return handshake.ready; });
}

EventPoller::~EventPoller() {
    shutdown();
}

void EventPoller::shutdown() {
    {
        const annotated_lock lock(mutex_);
        stopping_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable() && !isCurrentThread())
        thread_.join();
}

void EventPoller::doDelayTask(uint64_t delay_ms, DelayTask task) {
    {
        const annotated_lock lock(mutex_);
        if (stopping_)
            return;
        due_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(task));
    }
    cond_.notify_all();
}

void EventPoller::run() {
    annotated_lock lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            cond_.wait(lock.native());
            continue;
        }
        Clock::time_point batch_start = Clock::now();
        if (due_.begin()->first > batch_start) {
            cond_.wait_until(lock.native(), due_.begin()->first);
            continue;
        }
        // Take every task that is due now out of the queue, run them without the lock, then
        // queue their repeats one interval after this batch began.
        std::vector<DelayTask> batch;
        auto end = due_.upper_bound(batch_start);
        for (auto it = due_.begin(); it != end; ++it)
            batch.push_back(std::move(it->second));
        due_.erase(due_.begin(), end);
        lock.unlock();
        std::vector<std::pair<uint64_t, DelayTask>> repeats;
        for (auto& task : batch) {
            uint64_t next = 0;
            try {
                next = task();
            } catch (const std::exception& e) {
                // Tasks catch their own exceptions; this keeps the thread alive regardless.
                ErrorL << "uncaught exception in poller task: " << e.what();
            } catch (...) {
                ErrorL << "uncaught unknown exception in poller task";
            }
            if (next > 0)
                repeats.emplace_back(next, std::move(task));
        }
        lock.lock();
        for (auto& r : repeats) {
            due_.emplace(batch_start + std::chrono::milliseconds(r.first), std::move(r.second));
        }
    }
}

}  // namespace toolkit
