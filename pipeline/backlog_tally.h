// The backlog as the metrics file shows it, and when to count it again. A count lists the
// directory and reads the metadata of every segment file, which costs about as much per file
// as a file's upload decision; with 100,000 files waiting that is a good part of a second. So
// the upload cycle counts again only once the time since the last count is at least
// kCountCostFactor times what that count took (counting then takes at most about 0.5 % of
// the time): in a small directory that is every pass, with 100,000 files about once a minute.
// Between counts the tally is the last count less the files uploaded since. Owned by the
// upload cycle; upload timer thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

struct backlog_tally {
    uint64_t files = 0;  // segment files of usable channels still in the directory
    uint64_t bytes = 0;
    int64_t oldest_end_ms = 0;                // end time of the oldest of them; 0 for none
    std::map<std::string, uint64_t> skipped;  // passed-over files by metrics reason

    void waiting(int64_t end_ms, uint64_t size);
    void skip(const std::string& reason) { ++skipped[reason]; }
    // One counted file went up: it waits no more.
    void uploaded(uint64_t size);
    // Adds the tally to the metrics pass under way (status/metrics.h).
    void publish() const;
};

using count_clock = std::chrono::steady_clock;

// A count may take at most 1 / (1 + this) of the time.
constexpr int kCountCostFactor = 199;

class backlog_count_schedule {
  public:
    bool due(count_clock::time_point now) const { return !counted_ || now >= next_; }
    // A count ran from started to ended.
    void counted(count_clock::time_point started, count_clock::time_point ended);

  private:
    bool counted_ = false;
    count_clock::time_point next_{};
};
