// transfer_workers: the threads that carry the upload cycle's transfers when TRANSFERS is more
// than 1. The pass hands them one job per channel (that channel's files, oldest first) and waits
// until every job is done, so passes still never overlap. The threads live as long as the cycle,
// so each keeps its own open connections (one per endpoint, as every thread does) from pass to
// pass. Each worker has a report lane (report_lane.h), the thread that sends the reports its
// jobs hand it, so an upload can go out while the report before it is answered; a job counts
// as done once its last report is. Each worker and each lane has its own task watch, attached
// to the pass's watch while the jobs run: the watchdog then judges every exchange by its own
// limit, and a worker or lane that hangs stops the pings. run_all() is called by the upload
// timer's thread only; the jobs run on the workers, their reports on the lanes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/annotated_mutex.h"
#include "common/task_watch.h"
#include "pipeline/report_lane.h"

class transfer_workers {
  public:
    // count threads, started at the first run_all().
    explicit transfer_workers(size_t count);
    ~transfer_workers();  // lets the job under way finish, then ends the threads
    transfer_workers(const transfer_workers&) = delete;
    transfer_workers& operator=(const transfer_workers&) = delete;

    // A job, given its worker's report lane.
    using job = std::function<void(report_lane&)>;

    // Runs every job, at most count at once, each whole on one worker, taken in the order given;
    // returns when all are done, their reports included.
    void run_all(std::vector<job> jobs) EXCLUDES(mutex_);

  private:
    struct worker {
        explicit worker(std::chrono::milliseconds allowance) : watch(allowance), lane(allowance) {}
        task_watch watch;
        report_lane lane;
        std::thread thread;
    };
    void start(std::chrono::milliseconds allowance);
    void work(worker* self) EXCLUDES(mutex_);

    const size_t count_;
    std::vector<std::unique_ptr<worker>> workers_;

    // State below is protected by mutex_.
    annotated_mutex mutex_;
    std::condition_variable wake_;  // jobs came, or quit_
    std::condition_variable done_;  // the last job of a run_all() finished
    std::vector<job> jobs_ GUARDED_BY(mutex_);
    size_t next_ GUARDED_BY(mutex_) = 0;        // the next job to take
    size_t unfinished_ GUARDED_BY(mutex_) = 0;  // jobs taken or waiting, not yet done
    bool quit_ GUARDED_BY(mutex_) = false;
};
