// The metrics writer's thread and its stop. The thread and the destructor share one state
// under one mutex; the state outlives whichever of them ends last.
#include "status/metrics_writer.h"

#include <condition_variable>
#include <thread>
#include <utility>

#include "common/annotated_mutex.h"
#include "status/metrics_file.h"

struct metrics_writer::state {
    annotated_mutex mutex;
    std::condition_variable wake;
    bool stop GUARDED_BY(mutex) = false;
    bool finished GUARDED_BY(mutex) = false;
    // Set by the constructor before the thread starts; read-only afterwards.
    std::shared_ptr<metrics_file> file;
    std::chrono::milliseconds interval{};
};

namespace {

constexpr auto kStopWait = std::chrono::seconds(1);

}  // namespace

metrics_writer::metrics_writer(std::shared_ptr<metrics_file> file,
                               std::chrono::milliseconds interval)
    : state_(std::make_shared<state>()) {
    state_->file = std::move(file);
    state_->interval = interval;
    std::thread([s = state_] {
        annotated_lock lock(s->mutex);
        auto next = std::chrono::steady_clock::now() + s->interval;
        while (!s->wake.wait_until(lock.native(), next,
                                   [&]() REQUIRES(s->mutex) { return s->stop; })) {
            lock.unlock();
            s->file->tick();
            lock.lock();
            next += s->interval;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) {
                next = now + s->interval;  // a slow write does not bunch the next ones up
            }
        }
        s->finished = true;
        s->wake.notify_all();
    }).detach();
}

metrics_writer::~metrics_writer() {
    annotated_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
    state_->wake.wait_for(lock.native(), kStopWait,
                          [&]() REQUIRES(state_->mutex) { return state_->finished; });
}
