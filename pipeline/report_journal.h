// The report journal: segment reports that ran out of their attempts are parked in a file
// beside the executable ("<executable path>.reports") until the device API accepts them, so a
// session the store holds is never left unreported, across restarts too. Each entry is the
// device key, the session start and the session duration: no secret (the device keys are looked
// up in the registry again when it is sent). Only the latest report of a session matters (its
// totals are cumulative), so a session has at most one entry and a report that carries less
// never replaces or outlives one that carries more.
//
// The file is replaced whole on every change: written aside, flushed to disk, renamed over the
// old one (and the directory flushed), so a crash at any moment leaves the old or the new
// content. It is readable by its owner only. Used by the upload cycle on the upload timer
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct parked_report {
    uint64_t seq = 0;  // parking order: lower is older
    std::string device_key;
    int64_t session_start = 0;
    int64_t session_duration = 0;
};

class report_journal {
  public:
    explicit report_journal(std::string path);

    const std::string& path() const { return path_; }
    // Reads the file when there is one. Empty when all went well, else what went wrong (lines
    // that cannot be read are skipped; a file that is not a regular file is left alone).
    std::string load();
    // Parks a report of session (device_key, start); it replaces the session's entry unless
    // that one carries a longer duration. Empty, or why the file could not be written (the
    // entry is kept in memory and written with the next change).
    std::string park(const std::string& device_key, int64_t start, int64_t duration);
    // The device API accepted a report of the session carrying duration: the session's entry,
    // when it carries no more, is no longer needed. Empty, or why the file could not be written.
    std::string accepted(const std::string& device_key, int64_t start, int64_t duration);
    // Writes the file again when an earlier change could not be written. Empty, or why not.
    std::string save_if_dirty();
    // Parked reports, oldest first.
    const std::vector<parked_report>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }

  private:
    std::string save();
    std::vector<parked_report>::iterator find_session(const std::string& device_key, int64_t start);

    std::string path_;
    uint64_t next_seq_ = 1;
    bool dirty_ = false;  // the file lags behind entries_
    std::vector<parked_report> entries_;
};

// The journal's text form (first line a header, then one entry per line), and its reading
// back; exposed for the tests.
std::string journal_text(const std::vector<parked_report>& entries);
// Entries of text in file order; *bad_lines counts lines that could not be read.
std::vector<parked_report> parse_journal_text(const std::string& text, size_t* bad_lines);
