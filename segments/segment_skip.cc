// why_segment_skipped: the checks made before a segment file is uploaded, on its metadata, a
// clock reading and an instant's read lease. Called on the upload timer's thread (the disk
// guard) and on the transfers' threads at once; the names whose wrong clock was announced are
// shared by all of them, under a lock of their own.
#include "segments/segment_skip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <set>

#include "common/annotated_mutex.h"
#include "common/printable_text.h"
#include "common/progress_line.h"
#include "common/saturating.h"
#include "common/unique_fd.h"

namespace {

// How far ahead of the clock a modification time may lie, beyond the quiet time, and still be
// taken for a writer's: farther ahead it comes from a wrong clock, not from a write.
constexpr int64_t kFutureSlackSeconds = 60;

bool modified_within(const struct stat& st, int quiet_seconds) {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    if (modified_in_future(st, quiet_seconds, now.tv_sec))
        return false;
    // Quiet once now >= mtime + quiet_seconds.
    const int64_t quiet_from = saturating_add(st.st_mtim.tv_sec, quiet_seconds);
    return now.tv_sec < quiet_from ||
           (now.tv_sec == quiet_from && now.tv_nsec < st.st_mtim.tv_nsec);
}

// The files whose wrong clock has been announced, kept until many have gathered (such files
// are rare and leave with their upload). The transfers check files under the upload cycle's
// state lock, but the disk guard checks them without it, on the upload timer's thread.
annotated_mutex g_announced_mutex;
std::set<std::string> g_announced GUARDED_BY(g_announced_mutex);

// True the first time path is seen.
bool first_announcement(const std::string& path) EXCLUDES(g_announced_mutex) {
    const annotated_lock lock(g_announced_mutex);
    if (g_announced.size() >= 4096)
        g_announced.clear();
    return g_announced.insert(path).second;
}

// Says once per file that its modification time was taken for a wrong clock's; the line is
// printed without the set's lock.
void announce_future(const std::string& path, const struct stat& st, int quiet_seconds) {
    timespec now;
    if (quiet_seconds <= 0 || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        !modified_in_future(st, quiet_seconds, now.tv_sec))
        return;
    if (!first_announcement(path))
        return;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    progress_line("modification time in the future, taken as finished: %s\n",
                  printable_text(name).c_str());
}

// True when the system says another process has the file open for writing.
bool open_for_writing_elsewhere(const std::string& path) {
    const unique_fd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;  // the upload opens it again and says what is wrong
    // A writer opening the file while the lease is held breaks it, and the system signals the
    // holder, with SIGIO unless told otherwise: SIGIO would end the daemon, SIGURG is ignored.
    if (fcntl(fd.get(), F_SETSIG, SIGURG) != 0)
        return false;
    if (fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    // EAGAIN: open for writing somewhere; anything else: leases are not to be had here.
    return errno == EAGAIN;
}

}  // namespace

bool modified_in_future(const struct stat& st, int quiet_seconds, int64_t now_seconds) {
    return st.st_mtim.tv_sec >
           saturating_add(now_seconds, saturating_add(quiet_seconds, kFutureSlackSeconds));
}

segment_skip why_segment_skipped_by_metadata(const struct stat& st, int quiet_seconds) {
    if (!S_ISREG(st.st_mode))
        return segment_skip::not_regular_file;
    if (quiet_seconds > 0 && modified_within(st, quiet_seconds))
        return segment_skip::still_being_written;
    return segment_skip::none;
}

segment_skip why_segment_skipped(const std::string& path, int quiet_seconds) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return segment_skip::none;
    const segment_skip by_metadata = why_segment_skipped_by_metadata(st, quiet_seconds);
    if (by_metadata != segment_skip::none)
        return by_metadata;
    announce_future(path, st, quiet_seconds);
    if (open_for_writing_elsewhere(path))
        return segment_skip::still_being_written;
    return segment_skip::none;
}

namespace {

// The words of each reason: the printed line's, then the metrics label's.
struct skip_words {
    const char* text;
    const char* metric;
};

skip_words words_of(segment_skip reason) {
    switch (reason) {
        case segment_skip::not_regular_file:
            return {"not a regular file, left alone", "not_regular_file"};
        case segment_skip::still_being_written:
            return {"still being written, left for a later pass", "still_being_written"};
        case segment_skip::none:
            break;
    }
    return {"", ""};
}

}  // namespace

const char* segment_skip_text(segment_skip reason) {
    return words_of(reason).text;
}

const char* segment_skip_metric(segment_skip reason) {
    return words_of(reason).metric;
}
