// Where the tool tells what arrived: one human line per request on standard output, flushed at
// once, and one JSON object per line in the records file for tests to read. Neither ever holds a
// secret key, an upload token or a signature. Safe from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "common/c_handle.h"

namespace localcloud {

class activity_log {
  public:
    // Opens `records_path` for appending; empty on success, else why not.
    std::string open(const std::string& records_path);

    // Writes `line` (no newline) to standard output and, when `record_json` is not empty, that
    // object as one line to the records file; both flushed before returning.
    void write(const std::string& line, const std::string& record_json);

  private:
    std::mutex mutex_;
    // State below is protected by mutex_. Each record is flushed as it is written, so the
    // close at exit has nothing left to report.
    c_handle<FILE, std::fclose> records_;
};

// Milliseconds of the wall clock, for the records' "time_ms".
long long wall_clock_ms();

}  // namespace localcloud
