// The journal's appends, grouped flushes and rewrites.
#include "reports/journal_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/crash_point.h"
#include "common/errno_text.h"
#include "common/replace_file.h"
#include "common/write_all.h"
#include "status/metrics.h"

namespace {

constexpr mode_t kJournalMode = 0600;

// Without O_CREAT a missing file is an error, not a new empty journal.
unique_fd open_for_append(const std::string& path) {
    return unique_fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

bool journal_log::is_open() const {
    const annotated_lock lock(mutex_);
    return fd_ != nullptr;
}

uint64_t journal_log::size() const {
    const annotated_lock lock(mutex_);
    return size_;
}

std::string journal_log::open_existing(const std::string& path, uint64_t size) {
    unique_fd fd = open_for_append(path);
    if (fd.get() < 0) {
        return "cannot open " + path + ": " + errno_text(errno);
    }
    // O_APPEND writes at the file's end, so a torn line left there would run into the next record.
    // With size 80 and a file of 100 bytes, the last 20 go.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return "cannot cut the torn end of " + path + ": " + errno_text(errno);
    }
    const annotated_lock lock(mutex_);
    fd_ = std::make_shared<unique_fd>(std::move(fd));
    size_ = size;
    durable_ = appended_;
    return "";
}

// Holds the lock throughout, so no append can slip in between the new content and the new
// descriptor.
std::string journal_log::rewrite(const std::string& path, const std::string& content) {
    const annotated_lock lock(mutex_);
    const std::string problem = replace_file(path, content, kJournalMode, flush_to_disk::yes);
    if (!problem.empty()) {
        return problem;
    }
    metrics_journal_written(1, content.size());
    unique_fd fd = open_for_append(path);
    if (fd.get() < 0) {
        // The content is already replaced here; dropping the descriptor makes append() fail until
        // a later open or rewrite succeeds.
        fd_.reset();
        return "cannot open " + path + ": " + errno_text(errno);
    }
    fd_ = std::make_shared<unique_fd>(std::move(fd));
    size_ = content.size();
    durable_ = appended_;
    return "";
}

// Tickets count up from 1. A failed write may leave part of a record in the file, while size_ and
// appended_ stay as they were. Check for 0 before calling make_durable(), which answers success
// for it at once.
uint64_t journal_log::append(const std::string& records, std::string* problem) {
    const annotated_lock lock(mutex_);
    if (fd_ == nullptr) {
        *problem = "the journal file is not open";
        return 0;
    }
    if (crash_point_reached(crash_step::kMidRecord)) {
        // The crash tests' power cut in the middle of a write: half the record reaches the
        // file, then the process dies.
        write_all(fd_->get(), records.substr(0, records.size() / 2));
        ::fdatasync(fd_->get());
        crash_now();
    }
    if (!write_all(fd_->get(), records)) {
        *problem = "cannot append to the journal: " + errno_text(errno);
        return 0;
    }
    size_ += records.size();
    metrics_journal_written(0, records.size());
    return ++appended_;
}

std::string journal_log::make_durable(uint64_t ticket) {
    annotated_lock lock(mutex_);
    for (;;) {
        if (durable_ >= ticket) {
            return "";
        }
        if (!flushing_) {
            break;
        }
        // A flush is under way; it may not cover this ticket, so look again when it ends.
        flushed_.wait(lock.native());
    }
    // This thread flushes for every record appended so far, its own among them.
    flushing_ = true;
    // Fixed before the lock is released: with tickets up to 6 handed out, a record appended during
    // the flush gets 7 and is not counted as covered.
    const uint64_t target = appended_;
    const std::shared_ptr<unique_fd> fd = fd_;
    lock.unlock();
    const int rc = fd != nullptr ? ::fdatasync(fd->get()) : -1;
    // Saved before the lock is taken again, which could change errno.
    const int err = fd != nullptr ? errno : EBADF;
    lock.lock();
    flushing_ = false;
    if (rc == 0) {
        metrics_journal_written(1, 0);
        // A rewrite during the flush may have moved durable_ further, say to 7 with target 6; it
        // must not go back.
        if (target > durable_) {
            durable_ = target;
        }
    }
    // Needed after a failure too: a waiter whose ticket is still not covered then flushes for
    // itself.
    flushed_.notify_all();
    if (rc != 0) {
        return "cannot flush the journal: " + errno_text(err);
    }
    return durable_ >= ticket ? "" : "the journal was replaced meanwhile";
}

std::string journal_log::flush_all() {
    uint64_t ticket;
    {
        // Released before make_durable(), which takes the same mutex. If every ticket is already
        // durable, no flush is made.
        const annotated_lock lock(mutex_);
        ticket = appended_;
    }
    return make_durable(ticket);
}
