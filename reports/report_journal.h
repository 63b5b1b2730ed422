// The report journal: what must survive a crash or a power cut so that every segment the store
// holds is reported with its session's final total. It lives in a file beside the executable
// ("<executable path>.reports") and keeps, per channel, the current session (start, end of the
// segment that opened it, booked total) with the segment booked last and the report flag its
// last rotation decision read, and per session the total whose report the device API has not
// accepted yet. No secret: device keys are looked up in the registry again when a report is
// sent.
//
// The file is an append-only log of short records (journal_records.h, journal_log.h): a
// booking appends one record, which the upload cycle makes durable before it removes the file
// or sends the report; an accepted report appends one that is never flushed on its own (lost,
// the same total is only sent again). A journal that has doubled since its last compaction is
// written anew from the state, in one flushed replacement, so filling or draining it stays
// linear. Sessions whose report is due after a load, and reports whose fresh attempts failed,
// are "parked": the report keeper sends them again, oldest first, one entry per session with
// its latest total, and a report that carries less never replaces or outlives one that
// carries more.
//
// A file that exists but cannot be read whole (not a regular file, too large, not readable) is
// never replaced or removed: the journal moves to a new file beside it. The file is readable
// by its owner only. Used by the report keeper under its lock; the log's flushes run without
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reports/journal_log.h"
#include "reports/journal_records.h"
#include "reports/session_booking.h"

// The most reports due that a load takes, across all files it reads: the oldest are kept.
constexpr size_t kMaxDueReports = 100000;

struct parked_report {
    uint64_t seq = 0;  // parking order: lower is older
    std::string device_key;
    int64_t session_start = 0;
    int64_t session_duration = 0;
};

// How many of a channel's latest booked segments the journal keeps: more than a channel can
// have stored and not yet removed (a transfer's report lane holds at most eight).
constexpr size_t kRecentBookings = 16;

// What the journal keeps of one channel.
struct journal_channel {
    tssegmentinfo session;      // its current session
    int64_t segment_start = 0;  // the segment booked last
    int64_t segment_end = 0;
    // Its latest booked segments (start, end), oldest first: met again after a restart, such a
    // file was stored and booked, and is only removed.
    std::vector<std::pair<int64_t, int64_t>> recent;
    int flag = -1;  // the report flag its last rotation decision read: 0, 1, or -1 (none)
};

class report_journal {
  public:
    // The log is the file's writer, shared with the keeper's flushes. An empty path keeps
    // everything in memory. earlier: journal files an earlier version kept elsewhere, taken
    // over by load() when they pass its checks.
    report_journal(std::string path, journal_log* log, std::vector<std::string> earlier = {});

    // The file the journal writes: the path given, or the file beside it that load() moved to.
    const std::string& path() const { return path_; }
    // False once load() found no file it could use: nothing is then written (memory only).
    bool writable() const { return writable_; }

    // Reads the file when there is one. Each line of the answer is a problem or event to tell
    // (empty when all went well): lines that cannot be read are skipped; a torn last record is
    // dropped; a file that cannot be read whole is left as it is and the journal moves to the
    // first of "<path>.2" ... "<path>.9" that is absent or can be read. Readable files after
    // the one chosen (left by a run that could not use it) are taken over: their records join,
    // and they are removed once the journal has been written. Every session whose report is
    // due is parked.
    std::vector<std::string> load();

    // Segment [segment_start, segment_end] of device_key was stored and booked: session is the
    // channel's session after the booking, whose report with session.duration is due from now
    // on. Answers the ticket to make durable (journal_log::make_durable); 0 when there is
    // nothing to wait for (written durably at once, or kept in memory only); *problem is set
    // when it could not be written.
    uint64_t booked(const std::string& device_key, const tssegmentinfo& session,
                    int64_t segment_start, int64_t segment_end, std::string* problem);
    // A rotation decision of device_key read the report flag as value: recorded when the
    // channel's recorded value differs. Ticket as booked().
    uint64_t flag_read(const std::string& device_key, bool value, std::string* problem);
    // Parks a report of session (device_key, start); it replaces the session's parked entry
    // unless that one carries a longer duration. Nothing is written: the booking is.
    void park(const std::string& device_key, int64_t start, int64_t duration);
    // The device API accepted a report of the session carrying duration: when nothing longer
    // is due, the session's report is done (a record is appended, never flushed on its own).
    void accepted(const std::string& device_key, int64_t start, int64_t duration);

    // Parked reports, oldest first.
    std::vector<parked_report> entries() const;
    size_t size() const { return by_seq_.size(); }
    // True while the entry numbered seq is parked.
    bool holds(uint64_t seq) const { return by_seq_.count(seq) != 0; }
    // Sessions whose report is due (parked or under way).
    size_t due() const { return due_.size(); }
    // Every channel's state as recorded.
    const std::map<std::string, journal_channel>& channels() const { return channels_; }

    // The whole state as a compaction writes it.
    std::string snapshot_text() const;

  private:
    using session = std::pair<std::string, int64_t>;  // device key, session start
    struct due_report {
        int64_t total = 0;
        uint64_t order = 0;  // when it first became due
    };

    // Reads file (another place an earlier run kept reports in) into the state when it passes
    // the checks, says so in *problems ("<n><said><file>"), and marks it for removal once the
    // journal holding its records is written.
    void take_over(const std::string& file, const char* said, std::vector<std::string>* problems);
    // Applies one record to the state.
    void apply(const journal_record& r);
    void erase_parked(std::map<session, uint64_t>::iterator it);
    // Appends records, or writes the whole state instead when the file must be written anew
    // or, for records that need a flush anyway, is due for a compaction. Ticket as booked();
    // records that need no flush are left out while the file must be written anew.
    uint64_t write(const std::string& records, std::string* problem, bool needs_flush);
    // Writes the whole state in place of the file; then the files taken over go.
    std::string compact();

    std::string path_;
    journal_log* log_;
    std::vector<std::string> earlier_;
    uint64_t dropped_ = 0;  // due reports over the cap at the last load
    bool writable_ = true;
    bool rewrite_due_ = false;     // the file cannot be appended to as it is
    uint64_t compacted_size_ = 0;  // the file's size after its last full write
    uint64_t next_seq_ = 1;
    std::vector<std::string> taken_over_;  // files whose records wait to be written in path_
    std::map<std::string, journal_channel> channels_;
    std::map<session, due_report> due_;
    std::map<uint64_t, parked_report> by_seq_;
    std::map<session, uint64_t> by_session_;
};

// A journal's text holding just these due reports (as a compaction writes them); for the
// tests and the benchmark.
std::string journal_text(const std::vector<parked_report>& entries);
