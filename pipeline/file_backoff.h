// Per-file back-off: a file whose upload failed for a reason of its own (the store refused
// that one request, the file could not be read) waits on the retry curve while the pass goes on
// with the others. Entries live in memory only; those of files a complete pass no longer met
// are dropped, so the map never outgrows the directory. Not thread-safe: the upload cycle
// keeps it under its state lock.
#pragma once

#include <string>

#include "common/retry_backoff.h"
#include "pipeline/met_in_pass_map.h"

class file_backoff {
  public:
    file_backoff(std::chrono::milliseconds cap, jitter_source jitter)
        : cap_(cap), jitter_(std::move(jitter)) {}

    // Starts a pass: what it meets is marked as still there.
    void begin_pass() { entries_.begin_pass(); }
    // True while name is backing off; marks it as met by this pass.
    bool waiting(const std::string& name, backoff_clock::time_point now);
    // The file failed again: its wait grows on the curve. Answers that wait.
    std::chrono::milliseconds failed(const std::string& name, backoff_clock::time_point now);
    // The file went through: forgotten.
    void succeeded(const std::string& name) { entries_.erase(name); }
    // After a pass that read the whole directory: drops the files it did not meet.
    void end_complete_pass() { entries_.end_complete_pass(); }
    size_t size() const { return entries_.size(); }
    // A new cap (a reload) for the files that fail from now on; a file backing off keeps its
    // curve until it goes through.
    void set_cap(std::chrono::milliseconds cap) { cap_ = cap; }

  private:
    std::chrono::milliseconds cap_;
    jitter_source jitter_;
    met_in_pass_map<retry_backoff> entries_;
};
