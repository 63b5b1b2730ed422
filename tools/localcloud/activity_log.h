// Where the tool tells what arrived: one human line per request on standard output, flushed at
// once, and one JSON object per line in the records file for tests to read. Neither ever holds a
// secret key, an upload token or a signature. Safe from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace localcloud {

class ActivityLog {
  public:
    // Opens `records_path` for appending; empty on success, else why not.
    std::string open(const std::string& records_path);

    // Writes `line` (no newline) to standard output and, when `record_json` is not empty, that
    // object as one line to the records file; both flushed before returning.
    void write(const std::string& line, const std::string& record_json);

  private:
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    // State below is protected by mutex_.
    std::unique_ptr<FILE, FileCloser> records_;
};

// Milliseconds of the wall clock, for the records' "time_ms".
long long wall_clock_ms();

}  // namespace localcloud
