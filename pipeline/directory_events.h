// The recording directory's events (inotify): a file renamed into it or closed after writing
// is a sign that the file is finished, so the upload cycle can take it up at once instead of
// waiting for its next listing. Removals are not watched: every upload ends in one, and what
// the cycle keeps about names that left goes at its next listing. Watches only the directory
// itself. The upload cycle owns one
// and runs wait() on a thread of its own; stop() may be called from any thread and makes a
// wait() under way return.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/unique_fd.h"

class directory_events {
  public:
    // Starts watching dir. When the system gives no events (no inotify, out of watches),
    // problem() says why and wait() returns at once.
    explicit directory_events(const std::string& dir);
    directory_events(const directory_events&) = delete;
    directory_events& operator=(const directory_events&) = delete;

    // What one wait brought.
    struct batch {
        std::vector<std::string> finished;  // names renamed in or closed after writing
        bool overflowed = false;            // events were lost: list the directory
        bool watch_gone = false;            // the directory was removed or moved away
        bool stopped = false;               // stop() was called
    };
    // Blocks until events come or stop() is called.
    batch wait();
    // Makes every wait, under way or later, return with stopped.
    void stop();

    bool working() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

  private:
    unique_fd inotify_;
    unique_fd stop_;  // an eventfd
    std::string problem_;
};
