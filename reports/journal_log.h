// journal_log: the report journal's file as an append-only log with grouped flushes. Records
// are appended with one write each (the file is opened O_APPEND); a record is durable once a
// flush (fdatasync) that began after its write has ended. Threads that need their records
// durable call make_durable() with the ticket their append gave: the first one flushes, and
// every record appended before that flush began rides along, so transfers that reach this
// point together share one flush. rewrite() replaces the whole file (compaction) through
// common/replace_file.h, flushed with its directory, and makes everything durable at once.
//
// Counts of flushes and appended bytes go to the metrics (the flash-write cost). Any thread;
// the report journal appends and rewrites under its keeper's lock, make_durable() is called
// without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "common/annotated_mutex.h"
#include "common/unique_fd.h"

class journal_log {
  public:
    journal_log() = default;
    journal_log(const journal_log&) = delete;
    journal_log& operator=(const journal_log&) = delete;

    // True while a file is open for appending.
    bool is_open() const EXCLUDES(mutex_);
    // The file's size as this log knows it (what it read or wrote).
    uint64_t size() const EXCLUDES(mutex_);

    // Opens the existing file at path, of size bytes (what load read), for appending; the
    // tail beyond size (a torn record) is cut off first. Empty, or why not.
    std::string open_existing(const std::string& path, uint64_t size) EXCLUDES(mutex_);
    // Puts content in place of the file at path (creating it), flushed with its directory,
    // and appends to it from then on. Every ticket handed out so far is durable after it.
    // Empty, or why not (the old file and descriptor stay).
    std::string rewrite(const std::string& path, const std::string& content) EXCLUDES(mutex_);
    // Appends records (whole lines). Answers the ticket to make durable; 0 when the write
    // failed (*problem says why), and the file must then be rewritten before it is trusted.
    uint64_t append(const std::string& records, std::string* problem) EXCLUDES(mutex_);
    // Returns once the record of ticket is on disk; empty, or why the flush failed.
    std::string make_durable(uint64_t ticket) EXCLUDES(mutex_);
    // Flushes whatever was appended and not yet flushed (a stopping daemon). Empty, or why.
    std::string flush_all() EXCLUDES(mutex_);

  private:
    mutable annotated_mutex mutex_;
    std::condition_variable flushed_;  // a flush ended
    // The descriptor is shared with a flush under way, so a rewrite may replace it meanwhile.
    std::shared_ptr<unique_fd> fd_ GUARDED_BY(mutex_);
    uint64_t size_ GUARDED_BY(mutex_) = 0;
    uint64_t appended_ GUARDED_BY(mutex_) = 0;  // tickets handed out
    uint64_t durable_ GUARDED_BY(mutex_) = 0;   // every ticket up to this one is on disk
    bool flushing_ GUARDED_BY(mutex_) = false;
};
