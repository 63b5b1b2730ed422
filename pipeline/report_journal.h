// The report journal: segment reports that ran out of their attempts are parked in a file
// beside the executable ("<executable path>.reports") until the device API accepts them, so a
// session the store holds is never left unreported, across restarts too. Each entry is the
// device key, the session start and the session duration: no secret (the device keys are looked
// up in the registry again when it is sent). Only the latest report of a session matters (its
// totals are cumulative), so a session has at most one entry and a report that carries less
// never replaces or outlives one that carries more.
//
// Changes are made in memory and written by save_if_dirty(), which the report keeper calls once
// per upload pass: the file is replaced whole (common/replace_file.h: written aside, flushed to
// disk, renamed over the old one), so a crash leaves the old or the new content, and filling the
// journal costs one rewrite per pass, not one per report. Entries whose very report went through
// leave the file lazily, once a quarter of it has gone, so draining it costs at most about three
// times its size however many passes it takes (after a crash such a report is only sent again).
// Entries are indexed by session and by parking order, so loading and each change cost a logarithm
// of the size, not the size. A file that exists but cannot be read whole (not a regular file, too
// large, not readable) is never replaced or removed: the journal moves to a new file beside it. The
// file is readable by its owner only. Used by the upload cycle on the upload timer thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct parked_report {
    uint64_t seq = 0;  // parking order: lower is older
    std::string device_key;
    int64_t session_start = 0;
    int64_t session_duration = 0;
};

// The largest session start or duration an entry may carry (the last millisecond of the year
// 9999); larger ones, like negative ones, are not a report this daemon made.
constexpr int64_t kMaxJournalTimeMs = 253402300799999;

class report_journal {
  public:
    explicit report_journal(std::string path);

    // The file the journal writes: the path given, or the file beside it that load() moved to.
    const std::string& path() const { return path_; }
    // False once load() found no file it could use: parks are then kept in memory only.
    bool writable() const { return writable_; }

    // Reads the file when there is one; entries are numbered 1, 2, ... in their order. Each
    // line of the answer is a problem or event to tell (empty when all went well): lines that
    // cannot be read are skipped; a file that cannot be read whole is left as it is and the
    // journal moves to the first of "<path>.2" ... "<path>.9" that is absent or can be read.
    // Readable files after the one chosen (left by a run that could not use it) are taken
    // over: their entries join, and they are removed once the journal has been written.
    std::vector<std::string> load();
    // Parks a report of session (device_key, start); it replaces the session's entry unless
    // that one carries a longer duration. In memory until save_if_dirty().
    void park(const std::string& device_key, int64_t start, int64_t duration);
    // The device API accepted a report of the session carrying duration: the session's entry,
    // when it carries no more, is no longer needed. In memory until save_if_dirty(), which may
    // put off writing the removal of an entry carrying just as much.
    void accepted(const std::string& device_key, int64_t start, int64_t duration);
    // Writes the file when it must change (removes it when no entry is left). Empty, or why it
    // could not be written (tried again next time).
    std::string save_if_dirty();
    // True while the file lags behind the entries.
    bool dirty() const;

    // Parked reports, oldest first.
    std::vector<parked_report> entries() const;
    size_t size() const { return by_seq_.size(); }
    // True while the entry numbered seq is parked.
    bool holds(uint64_t seq) const { return by_seq_.count(seq) != 0; }

  private:
    using session = std::pair<std::string, int64_t>;  // device key, session start

    void erase_session(std::map<session, uint64_t>::iterator it);

    std::string path_;
    bool writable_ = true;
    uint64_t next_seq_ = 1;
    bool dirty_ = false;  // the file must be written again
    // Sessions whose entry left since the last write because their very report went through.
    std::set<session> unwritten_removals_;
    size_t written_entries_ = 0;           // entries in the file as last read or written
    std::vector<std::string> taken_over_;  // files whose entries wait to be written in path_
    std::map<uint64_t, parked_report> by_seq_;
    std::map<session, uint64_t> by_session_;
};

// The journal's text form (first line a header, then one entry per line), and its reading
// back; exposed for the tests and the benchmark.
std::string journal_text(const std::vector<parked_report>& entries);
// Entries of text in sequence order; *bad_lines counts lines that could not be read (also
// those with a start or duration below 0 or above kMaxJournalTimeMs).
std::vector<parked_report> parse_journal_text(const std::string& text, size_t* bad_lines);
