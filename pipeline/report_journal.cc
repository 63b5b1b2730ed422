// The report journal's file: its text form, reading it back, and replacing it safely. Upload
// timer thread only.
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
#include <sstream>
#include <system_error>
#include <utility>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace {

constexpr char kHeader[] = "segment-uploader report journal 1";
constexpr size_t kMaxJournalBytes = 64 * 1024 * 1024;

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

bool parse_number(const std::string& text, int64_t* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory so that a rename or removal in it survives a power cut.
void sync_directory(const std::string& path) {
    unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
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
            !parse_number(seq, &seq_value) || seq_value <= 0 || !unescape_key(key, &r.device_key) ||
            !parse_number(start, &r.session_start) ||
            !parse_number(duration, &r.session_duration)) {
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

std::vector<parked_report>::iterator report_journal::find_session(const std::string& device_key,
                                                                  int64_t start) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const parked_report& e) {
        return e.device_key == device_key && e.session_start == start;
    });
}

std::string report_journal::load() {
    unique_fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT ? "" : "cannot open " + path_ + ": " + errno_text(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return path_ + " is not a regular file, left alone";
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxJournalBytes) {
        return path_ + " is larger than " + std::to_string(kMaxJournalBytes) + " bytes, left alone";
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return "cannot read " + path_ + ": " + errno_text(errno);
        }
        if (n == 0 || text.size() > kMaxJournalBytes) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    size_t bad = 0;
    std::vector<parked_report> read = parse_journal_text(text, &bad);
    // One entry per session: a later line of the same session (a copy edited by hand) keeps
    // the longer duration.
    entries_.clear();
    for (parked_report& r : read) {
        const auto same = find_session(r.device_key, r.session_start);
        if (same == entries_.end()) {
            entries_.push_back(std::move(r));
        } else if (r.session_duration > same->session_duration) {
            *same = std::move(r);
        }
    }
    for (const parked_report& r : entries_) {
        next_seq_ = std::max(next_seq_, r.seq + 1);
    }
    return bad == 0 ? "" : std::to_string(bad) + " unreadable lines in " + path_ + " skipped";
}

std::string report_journal::park(const std::string& device_key, int64_t start, int64_t duration) {
    const auto same = find_session(device_key, start);
    if (same != entries_.end()) {
        if (same->session_duration > duration) {
            return "";  // the parked one already carries more
        }
        entries_.erase(same);
    }
    entries_.push_back(parked_report{next_seq_++, device_key, start, duration});
    return save();
}

std::string report_journal::accepted(const std::string& device_key, int64_t start,
                                     int64_t duration) {
    const auto same = find_session(device_key, start);
    if (same == entries_.end() || same->session_duration > duration) {
        return "";
    }
    entries_.erase(same);
    return save();
}

std::string report_journal::save_if_dirty() {
    return dirty_ ? save() : "";
}

std::string report_journal::save() {
    dirty_ = true;
    if (entries_.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            return "cannot remove " + path_ + ": " + errno_text(errno);
        }
        sync_directory(path_);
        dirty_ = false;
        return "";
    }
    const std::string aside = path_ + ".tmp";
    // A leftover of an earlier crash goes first, so the new file is created with mode 0600.
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
        return "cannot remove " + aside + ": " + errno_text(errno);
    }
    unique_fd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return "cannot create " + aside + ": " + errno_text(errno);
    }
    if (!write_all(fd.get(), journal_text(entries_)) || ::fsync(fd.get()) != 0 ||
        fd.close_now() != 0) {
        const std::string why = "cannot write " + aside + ": " + errno_text(errno);
        ::unlink(aside.c_str());
        return why;
    }
    if (::rename(aside.c_str(), path_.c_str()) != 0) {
        const std::string why = "cannot rename " + aside + ": " + errno_text(errno);
        ::unlink(aside.c_str());
        return why;
    }
    sync_directory(path_);
    dirty_ = false;
    return "";
}
