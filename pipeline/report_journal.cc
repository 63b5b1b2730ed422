// The report journal's file: its text form, reading it back, the index of its entries and
// their changes. Upload timer thread only.
#include "pipeline/report_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/errno_text.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "common/whole_number.h"

namespace {

constexpr char kHeader[] = "segment-uploader report journal 1";
constexpr size_t kMaxJournalBytes = 64 * 1024 * 1024;
// The journal file and the files beside it it may move to: "<path>", "<path>.2" ... "<path>.9".
constexpr int kMaxJournalFiles = 9;

// Device keys are written with every byte outside the printable, blank-free ASCII range (and
// "%") as %XX, so any key is one field of one line.
std::string escape_key(const std::string& key) {
    std::string out;
    for (const unsigned char c : key) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool unescape_key(const std::string& text, std::string* key) {
    key->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *key += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return false;
        }
        *key += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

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
    if (static_cast<uint64_t>(st.st_size) > kMaxJournalBytes) {
        *problem =
            path + " is larger than " + std::to_string(kMaxJournalBytes) + " bytes, left alone";
        return read_outcome::unusable;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *problem = "cannot read " + path + ": " + errno_text(errno);
            return read_outcome::unusable;
        }
        if (n == 0) {
            return read_outcome::read;
        }
        if (text->size() + static_cast<size_t>(n) > kMaxJournalBytes) {
            *problem =
                path + " is larger than " + std::to_string(kMaxJournalBytes) + " bytes, left alone";
            return read_outcome::unusable;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
}

// The n-th file the journal may live in: "<path>", then "<path>.2" ... "<path>.9".
std::string journal_file(const std::string& path, int n) {
    return n == 1 ? path : path + "." + std::to_string(n);
}

bool sane_time(int64_t ms) {
    return ms >= 0 && ms <= kMaxJournalTimeMs;
}

}  // namespace

std::string journal_text(const std::vector<parked_report>& entries) {
    std::string text = std::string(kHeader) + "\n";
    for (const parked_report& r : entries) {
        text += std::to_string(r.seq) + " " + escape_key(r.device_key) + " " +
                std::to_string(r.session_start) + " " + std::to_string(r.session_duration) + "\n";
    }
    return text;
}

std::vector<parked_report> parse_journal_text(const std::string& text, size_t* bad_lines) {
    std::vector<parked_report> out;
    *bad_lines = 0;
    std::istringstream lines(text);
    std::string line;
    bool header = false;
    while (std::getline(lines, line)) {
        if (!header) {
            header = true;
            if (line == kHeader) {
                continue;
            }
        }
        std::istringstream fields(line);
        std::string seq, key, start, duration, extra;
        parked_report r;
        int64_t seq_value = 0;
        if (!(fields >> seq >> key >> start >> duration) || (fields >> extra) ||
            !parse_whole_number(seq, &seq_value) || seq_value <= 0 ||
            !unescape_key(key, &r.device_key) || !parse_whole_number(start, &r.session_start) ||
            !parse_whole_number(duration, &r.session_duration) || !sane_time(r.session_start) ||
            !sane_time(r.session_duration)) {
            ++*bad_lines;
            continue;
        }
        r.seq = static_cast<uint64_t>(seq_value);
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const parked_report& a, const parked_report& b) { return a.seq < b.seq; });
    return out;
}

report_journal::report_journal(std::string path) : path_(std::move(path)) {}

std::vector<std::string> report_journal::load() {
    std::vector<std::string> problems;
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
    size_t bad = 0;
    std::vector<parked_report> read = parse_journal_text(text, &bad);
    if (bad != 0) {
        problems.push_back(std::to_string(bad) + " unreadable lines in " + path_ + " skipped");
    }
    // Files beside it that an earlier run parked into, while this one could not be loaded:
    // their reports are taken over, and the files go once the journal holding them is written.
    taken_over_.clear();
    for (int n = chosen + 1; n <= kMaxJournalFiles; ++n) {
        const std::string other = journal_file(asked, n);
        std::string other_text;
        std::string problem;
        if (read_journal_file(other, &other_text, &problem) != read_outcome::read) {
            continue;
        }
        size_t other_bad = 0;
        std::vector<parked_report> more = parse_journal_text(other_text, &other_bad);
        problems.push_back(
            std::to_string(more.size()) + " parked reports taken over from " + other +
            (other_bad != 0 ? ", " + std::to_string(other_bad) + " unreadable lines skipped" : ""));
        read.insert(read.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
        taken_over_.push_back(other);
    }
    // One entry per session: a later line of the same session (a copy edited by hand) keeps
    // the longer duration, in the place of the first.
    std::vector<parked_report> kept;
    kept.reserve(read.size());
    std::map<session, size_t> index;
    for (parked_report& r : read) {
        const auto [at, fresh] =
            index.try_emplace(session(r.device_key, r.session_start), kept.size());
        if (fresh) {
            kept.push_back(std::move(r));
        } else if (r.session_duration > kept[at->second].session_duration) {
            kept[at->second].session_duration = r.session_duration;
        }
    }
    // Numbered anew in their order, so no number read from the file can run the next one out
    // of range.
    by_seq_.clear();
    by_session_.clear();
    next_seq_ = 1;
    for (parked_report& r : kept) {
        r.seq = next_seq_++;
        by_session_.emplace(session(r.device_key, r.session_start), r.seq);
        by_seq_.emplace(r.seq, std::move(r));
    }
    written_entries_ = by_seq_.size();
    dirty_ = !taken_over_.empty();
    return problems;
}

void report_journal::erase_session(std::map<session, uint64_t>::iterator it) {
    by_seq_.erase(it->second);
    by_session_.erase(it);
}

void report_journal::park(const std::string& device_key, int64_t start, int64_t duration) {
    const auto same = by_session_.find(session(device_key, start));
    if (same != by_session_.end()) {
        if (by_seq_.at(same->second).session_duration > duration) {
            return;  // the parked one already carries more
        }
        erase_session(same);
    }
    unwritten_removals_.erase(session(device_key, start));
    const uint64_t seq = next_seq_++;
    by_seq_.emplace(seq, parked_report{seq, device_key, start, duration});
    by_session_.emplace(session(device_key, start), seq);
    dirty_ = true;
}

void report_journal::accepted(const std::string& device_key, int64_t start, int64_t duration) {
    const session key(device_key, start);
    const auto same = by_session_.find(key);
    if (same == by_session_.end()) {
        // A newer report of a session whose entry went unwritten: the file must lose that
        // entry now, or a crash would bring the older report back after this one.
        dirty_ = dirty_ || unwritten_removals_.count(key) != 0;
        return;
    }
    const int64_t parked = by_seq_.at(same->second).session_duration;
    if (parked > duration) {
        return;
    }
    const bool very_report = parked == duration;
    erase_session(same);
    if (very_report) {
        // The parked report itself went through: sent again after a crash it would only
        // repeat itself, so the file may lag behind for a while.
        unwritten_removals_.insert(key);
    } else {
        dirty_ = true;
    }
}

bool report_journal::dirty() const {
    return dirty_ || !unwritten_removals_.empty();
}

std::vector<parked_report> report_journal::entries() const {
    std::vector<parked_report> out;
    out.reserve(by_seq_.size());
    for (const auto& [seq, r] : by_seq_) {
        out.push_back(r);
    }
    return out;
}

std::string report_journal::save_if_dirty() {
    // Removals of reports that went through are written once a quarter of the entries the
    // file holds are gone (or none is left): draining the journal in any number of passes
    // writes at most about three times its size.
    const bool removals_due =
        !unwritten_removals_.empty() &&
        (by_seq_.empty() || unwritten_removals_.size() * 4 >= written_entries_);
    if (!(dirty_ || removals_due) || !writable_) {
        return "";
    }
    const std::string problem =
        by_seq_.empty() ? remove_replaced_file(path_, flush_to_disk::yes)
                        : replace_file(path_, journal_text(entries()), 0600, flush_to_disk::yes);
    if (!problem.empty()) {
        return "not written: " + problem;
    }
    dirty_ = false;
    unwritten_removals_.clear();
    written_entries_ = by_seq_.size();
    for (const std::string& other : taken_over_) {
        remove_replaced_file(other, flush_to_disk::yes);  // its reports are in path_ now
    }
    taken_over_.clear();
    return "";
}
