// metrics_writer: the thread that rewrites the metrics file once a second. It is a thread of
// its own, shared with no other work, so that a slow or troubled file system under the
// metrics file can delay nothing else: not the registry refresh, not the upload pass, not the
// stop. The daemon makes one at start-up when STATUS METRICS_FILE is set and drops it at
// teardown (main thread).
#pragma once

#include <chrono>
#include <memory>

class metrics_file;

class metrics_writer {
  public:
    // Starts the thread; its first write comes one interval after construction.
    metrics_writer(std::shared_ptr<metrics_file> file, std::chrono::milliseconds interval);
    // Ends the thread: waits up to about a second for a write under way, then lets the thread
    // finish on its own (it holds what it uses) rather than hold up the stop.
    ~metrics_writer();
    metrics_writer(const metrics_writer&) = delete;
    metrics_writer& operator=(const metrics_writer&) = delete;

  private:
    struct state;
    std::shared_ptr<state> state_;
};
