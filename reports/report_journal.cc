// The report journal's state, its loading and replay, and the records its changes append.
// Used under the report keeper's lock.
#include "reports/report_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/errno_text.h"
#include "common/file_owner.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "status/metrics.h"

namespace {

constexpr size_t kMaxJournalBytes = 64 * 1024 * 1024;
// The journal file and the files beside it it may move to: "<path>", "<path>.2" ... "<path>.9".
constexpr int kMaxJournalFiles = 9;
// A journal is written anew once it has doubled since its last full write, and is at least
// this large: a small one is not rewritten every few records.
constexpr uint64_t kMinCompactionBytes = 16 * 1024;

// What reading a journal file found.
enum class read_outcome { absent, read, unusable };

// Reads the whole file at path into *text without following a link or blocking on a FIFO;
// *problem says why it is unusable.
read_outcome read_journal_file(const std::string& path, std::string* text, std::string* problem) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return read_outcome::absent;
        }
        *problem = errno == ELOOP ? path + " is not a regular file, left alone"
                                  : "cannot open " + path + ": " + errno_text(errno);
        return read_outcome::unusable;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = path + " is not a regular file, left alone";
        return read_outcome::unusable;
    }
    // Only what this daemon's account wrote is trusted: a file someone else owns, or may
    // change, could make it send reports of sessions that never were.
    if (!trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = path + " is owned by " + account_name(st.st_uid) + " with mode " +
                   mode_text(st.st_mode) + ", not " + account_name(::geteuid()) +
                   "'s alone: left alone and not read; remove it";
        return read_outcome::unusable;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxJournalBytes) {
        *problem =
            path + " is larger than " + std::to_string(kMaxJournalBytes) + " bytes, left alone";
        return read_outcome::unusable;
    }
    switch (read_capped(fd.get(), kMaxJournalBytes, text)) {
        case read_capped_result::read:
            return read_outcome::read;
        case read_capped_result::too_large:
            *problem =
                path + " is larger than " + std::to_string(kMaxJournalBytes) + " bytes, left alone";
            return read_outcome::unusable;
        case read_capped_result::failed:
            break;
    }
    *problem = "cannot read " + path + ": " + errno_text(errno);
    return read_outcome::unusable;
}

// The n-th file the journal may live in: "<path>", then "<path>.2" ... "<path>.9".
std::string journal_file(const std::string& path, int n) {
    return n == 1 ? path : path + "." + std::to_string(n);
}

}  // namespace

std::string journal_text(const std::vector<parked_report>& entries) {
    std::string text = std::string(kJournalHeader) + "\n";
    for (const parked_report& p : entries) {
        journal_record r;
        r.type = 'P';
        r.device_key = p.device_key;
        r.session_start = p.session_start;
        r.total = p.session_duration;
        text += journal_line(r);
    }
    return text;
}

report_journal::report_journal(std::string path, journal_log* log, std::vector<std::string> earlier)
    : path_(std::move(path)), log_(log), earlier_(std::move(earlier)) {
    if (path_.empty()) {
        writable_ = false;
    }
}

void report_journal::apply(const journal_record& r) {
    const session key(r.device_key, r.session_start);
    switch (r.type) {
        case 'B':
        case 'S': {
            journal_channel& c = channels_[r.device_key];
            c.session = {r.session_start, r.session_end, r.total};
            c.segment_start = r.segment_start;
            c.segment_end = r.segment_end;
            if (r.type == 'S') {
                c.recent.clear();  // the R records after it list them
                break;
            }
            c.recent.emplace_back(r.segment_start, r.segment_end);
            if (c.recent.size() > kRecentBookings) {
                c.recent.erase(c.recent.begin());
            }
            [[fallthrough]];
        }
        case 'P': {
            if (due_.size() >= kMaxDueReports && due_.count(key) == 0) {
                ++dropped_;  // a cap on what any file can make the daemon hold and send
                break;
            }
            const auto [at, fresh] = due_.try_emplace(key, due_report{r.total, next_seq_});
            if (fresh) {
                ++next_seq_;
            } else if (r.total > at->second.total) {
                at->second.total = r.total;
            }
            break;
        }
        case 'A': {
            const auto at = due_.find(key);
            if (at != due_.end() && at->second.total <= r.total) {
                due_.erase(at);
            }
            break;
        }
        case 'F':
            channels_[r.device_key].flag = r.flag ? 1 : 0;
            break;
        case 'R': {
            journal_channel& c = channels_[r.device_key];
            c.recent.emplace_back(r.segment_start, r.segment_end);
            if (c.recent.size() > kRecentBookings) {
                c.recent.erase(c.recent.begin());
            }
            break;
        }
    }
}

void report_journal::take_over(const std::string& file, const char* said,
                               std::vector<std::string>* problems) {
    std::string text;
    std::string problem;
    const read_outcome got = read_journal_file(file, &text, &problem);
    if (got == read_outcome::unusable) {
        problems->push_back(problem);
    }
    if (got != read_outcome::read) {
        return;
    }
    const journal_read more = read_journal_records(text);
    size_t reports = 0;
    for (const journal_record& r : more.records) {
        reports += r.type == 'B' || r.type == 'P' ? 1 : 0;
        apply(r);
    }
    const size_t bad = more.bad_lines + (more.torn_tail ? 1 : 0);
    problems->push_back(std::to_string(reports) + said + file +
                        (bad != 0 ? ", " + std::to_string(bad) + " unreadable lines skipped" : ""));
    taken_over_.push_back(file);
}

std::vector<std::string> report_journal::load() {
    std::vector<std::string> problems;
    if (path_.empty()) {
        return problems;  // no place for a journal: memory only, as the caller said
    }
    std::string text;
    const std::string asked = path_;
    read_outcome outcome = read_outcome::absent;
    int chosen = 1;
    for (; chosen <= kMaxJournalFiles; ++chosen) {
        path_ = journal_file(asked, chosen);
        text.clear();
        std::string problem;
        outcome = read_journal_file(path_, &text, &problem);
        if (outcome != read_outcome::unusable) {
            break;
        }
        problems.push_back(problem);
    }
    if (outcome == read_outcome::unusable) {
        writable_ = false;
        problems.push_back("no file beside " + asked +
                           " can be used; parked reports are kept in memory only");
        return problems;
    }
    if (path_ != asked) {
        problems.push_back(asked + " is kept as it is; reports are parked in " + path_);
    }
    channels_.clear();
    due_.clear();
    by_seq_.clear();
    by_session_.clear();
    next_seq_ = 1;
    dropped_ = 0;
    taken_over_.clear();
    // A journal an earlier version kept elsewhere (beside the executable, where the recorder's
    // group may write) is older than this one: its records go first, and the files go once
    // the journal holding them is written. One that fails the checks is left alone.
    for (const std::string& old : earlier_) {
        take_over(old, " reports due taken over from ", &problems);
    }
    const journal_read read = read_journal_records(text);
    for (const journal_record& r : read.records) {
        apply(r);
    }
    if (read.bad_lines != 0) {
        problems.push_back(std::to_string(read.bad_lines) + " unreadable lines in " + path_ +
                           " skipped");
    }
    if (read.torn_tail) {
        problems.push_back("the last record of " + path_ +
                           " was cut short (a crash while it was written), dropped");
    }
    // The file is appended to as it is only when it is whole and of this version; otherwise
    // it is written anew from what was read.
    rewrite_due_ = outcome == read_outcome::read &&
                   (read.first_version || read.bad_lines != 0 || read.good_bytes == 0);
    // Files beside it that an earlier run wrote, while this one could not be loaded: their
    // records are newer and are taken over; the files go once the journal holding them is
    // written.
    for (int n = chosen + 1; n <= kMaxJournalFiles; ++n) {
        take_over(journal_file(asked, n), " parked reports taken over from ", &problems);
    }
    // Every due report is parked, in the order it first became due.
    std::vector<std::pair<uint64_t, session>> order;
    order.reserve(due_.size());
    for (const auto& [key, due] : due_) {
        order.emplace_back(due.order, key);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [seq, key] : order) {
        park(key.first, key.second, due_.at(key).total);
    }
    if (dropped_ != 0) {
        problems.push_back("more than " + std::to_string(kMaxDueReports) +
                           " reports due: the oldest are kept, " + std::to_string(dropped_) +
                           " newer ones dropped");
        metrics_reports_dropped(dropped_);
    }
    if (outcome == read_outcome::read && !rewrite_due_ && taken_over_.empty()) {
        const std::string problem = log_->open_existing(path_, read.good_bytes);
        if (!problem.empty()) {
            problems.push_back(problem);
            rewrite_due_ = true;
        }
        compacted_size_ = read.good_bytes;
    } else if (rewrite_due_ || !taken_over_.empty()) {
        const std::string problem = compact();
        if (!problem.empty()) {
            problems.push_back("not written: " + problem);
        }
    }
    return problems;
}

std::string report_journal::snapshot_text() const {
    std::string text = std::string(kJournalHeader) + "\n";
    for (const auto& [key, c] : channels_) {
        journal_record r;
        r.type = 'S';
        r.device_key = key;
        r.session_start = c.session.start;
        r.session_end = c.session.end;
        r.total = c.session.duration;
        r.segment_start = c.segment_start;
        r.segment_end = c.segment_end;
        text += journal_line(r);
        for (const auto& [start, end] : c.recent) {
            journal_record recent;
            recent.type = 'R';
            recent.device_key = key;
            recent.segment_start = start;
            recent.segment_end = end;
            text += journal_line(recent);
        }
        if (c.flag >= 0) {
            journal_record f;
            f.type = 'F';
            f.device_key = key;
            f.flag = c.flag == 1;
            text += journal_line(f);
        }
    }
    std::vector<std::pair<uint64_t, const session*>> order;
    order.reserve(due_.size());
    for (const auto& [key, due] : due_) {
        order.emplace_back(due.order, &key);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [seq, key] : order) {
        journal_record r;
        r.type = 'P';
        r.device_key = key->first;
        r.session_start = key->second;
        r.total = due_.at(*key).total;
        text += journal_line(r);
    }
    return text;
}

std::string report_journal::compact() {
    if (!writable_) {
        return "";
    }
    const std::string text = snapshot_text();
    const std::string problem = log_->rewrite(path_, text);
    if (!problem.empty()) {
        rewrite_due_ = true;
        return problem;
    }
    rewrite_due_ = false;
    compacted_size_ = text.size();
    for (const std::string& other : taken_over_) {
        remove_replaced_file(other, flush_to_disk::yes);  // its records are in path_ now
    }
    taken_over_.clear();
    return "";
}

uint64_t report_journal::write(const std::string& records, std::string* problem, bool needs_flush) {
    if (!writable_) {
        return 0;
    }
    if (!needs_flush && (rewrite_due_ || !log_->is_open())) {
        return 0;  // written with the next record that needs a flush
    }
    const uint64_t size = log_->size() + records.size();
    // A compaction is a flush: it takes the place of one that is needed anyway.
    if (rewrite_due_ || !log_->is_open() ||
        (needs_flush && size >= 2 * compacted_size_ && size >= kMinCompactionBytes)) {
        // The state already holds the records: writing it whole makes them durable too.
        *problem = compact();
        return 0;
    }
    const uint64_t ticket = log_->append(records, problem);
    if (ticket == 0) {
        rewrite_due_ = true;  // a part of the record may be in the file
    }
    return ticket;
}

uint64_t report_journal::booked(const std::string& device_key, const tssegmentinfo& s,
                                int64_t segment_start, int64_t segment_end, std::string* problem) {
    journal_record r;
    r.type = 'B';
    r.device_key = device_key;
    r.session_start = s.start;
    r.session_end = s.end;
    r.total = s.duration;
    r.segment_start = segment_start;
    r.segment_end = segment_end;
    if (!journal_record_sane(r)) {
        return 0;  // times no journal can hold (a file named so): memory only
    }
    apply(r);
    return write(journal_line(r), problem, true);
}

uint64_t report_journal::flag_read(const std::string& device_key, bool value,
                                   std::string* problem) {
    journal_channel& c = channels_[device_key];
    if (c.flag == (value ? 1 : 0)) {
        return 0;
    }
    journal_record r;
    r.type = 'F';
    r.device_key = device_key;
    r.flag = value;
    apply(r);
    return write(journal_line(r), problem, true);
}

void report_journal::erase_parked(std::map<session, uint64_t>::iterator it) {
    by_seq_.erase(it->second);
    by_session_.erase(it);
}

void report_journal::park(const std::string& device_key, int64_t start, int64_t duration) {
    const auto same = by_session_.find(session(device_key, start));
    if (same != by_session_.end()) {
        if (by_seq_.at(same->second).session_duration > duration) {
            return;  // the parked one already carries more
        }
        erase_parked(same);
    }
    const uint64_t seq = next_seq_++;
    by_seq_.emplace(seq, parked_report{seq, device_key, start, duration});
    by_session_.emplace(session(device_key, start), seq);
}

void report_journal::accepted(const std::string& device_key, int64_t start, int64_t duration) {
    const session key(device_key, start);
    const auto parked = by_session_.find(key);
    if (parked != by_session_.end() && by_seq_.at(parked->second).session_duration <= duration) {
        erase_parked(parked);
    }
    const auto due = due_.find(key);
    if (due == due_.end() || due->second.total > duration) {
        return;  // a longer report of the session is still due
    }
    due_.erase(due);
    journal_record r;
    r.type = 'A';
    r.device_key = device_key;
    r.session_start = start;
    r.total = duration;
    if (!journal_record_sane(r)) {
        return;
    }
    std::string ignored;  // a lost acceptance only sends the same total again
    write(journal_line(r), &ignored, false);
}

std::vector<parked_report> report_journal::entries() const {
    std::vector<parked_report> out;
    out.reserve(by_seq_.size());
    for (const auto& [seq, r] : by_seq_) {
        out.push_back(r);
    }
    return out;
}
