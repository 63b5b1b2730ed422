// The disk guard's one step per pass: ask the free space (statvfs, the blocks an unprivileged
// writer such as the recorder may still use), and only when it is short list the directory's
// segments, oldest first, and delete until it is not. Each deletion is checked again just
// before it (the name still a regular file, nobody writing it) and the free space asked again
// after it, since the recorder keeps writing meanwhile. Upload thread only.
#include "pipeline/disk_guard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <tuple>
#include <vector>

#include "common/c_handle.h"
#include "common/errno_text.h"
#include "common/printable_text.h"
#include "common/progress_line.h"
#include "segments/segment_skip.h"
#include "settings/live_settings.h"
#include "status/metrics.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Said once each, until the free space is back above the limit: the pass repeats every 0.5 s.
bool g_said_nothing_left = false;
bool g_said_no_free_space = false;

struct segment_file {
    int64_t start;
    std::string name;
    bool operator<(const segment_file& other) const {
        return std::tie(start, name) < std::tie(other.start, other.name);
    }
};

// Free bytes for unprivileged writers on the file system of dir; false when it cannot be read.
bool free_bytes(const std::string& dir, uint64_t* bytes) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0)
        return false;
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 19 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The directory's segments of the strict form, oldest first.
std::vector<segment_file> segments_oldest_first(const std::string& dir) {
    std::vector<segment_file> found;
    const c_handle<DIR, closedir> listing(opendir(dir.c_str()));
    if (!listing)
        return found;
    while (const dirent* entry = readdir(listing.get())) {
        int64_t start = 0;
        if (is_evictable_segment_name(entry->d_name, &start))
            found.push_back({start, entry->d_name});
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string mib_text(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

}  // namespace

bool is_evictable_segment_name(const std::string& name, int64_t* start) {
    const size_t p1 = name.find('_');
    const size_t p2 = p1 == std::string::npos ? p1 : name.find('_', p1 + 1);
    const size_t dot = name.find('.');
    if (p2 == std::string::npos || dot == std::string::npos || dot < p2 + 2 ||
        name.compare(dot, std::string::npos, ".ts") != 0) {
        return false;
    }
    const std::string start_text = name.substr(0, p1);
    if (!all_digits(start_text) || !all_digits(name.substr(p1 + 1, p2 - p1 - 1)))
        return false;
    errno = 0;
    const long long value = std::strtoll(start_text.c_str(), nullptr, 10);
    if (errno != 0)
        return false;
    *start = value;
    return true;
}

size_t keep_disk_free(const std::string& dir, uint64_t keep_free_bytes, int quiet_seconds,
                      const file_claims* claims) {
    if (keep_free_bytes == 0)
        return 0;
    uint64_t free = 0;
    if (!free_bytes(dir, &free)) {
        if (!g_said_no_free_space) {
            progress_line("disk guard: cannot read the free space of %s: %s\n", dir.c_str(),
                          errno_text(errno).c_str());
            g_said_no_free_space = true;
        }
        return 0;
    }
    g_said_no_free_space = false;
    if (free >= keep_free_bytes) {
        g_said_nothing_left = false;
        return 0;
    }
    size_t deleted = 0;
    for (const segment_file& segment : segments_oldest_first(dir)) {
        if (free >= keep_free_bytes)
            break;
        const std::string path = dir + segment.name;
        struct stat st;
        // Another name may have taken its place since the listing: look again, then skip a
        // file the recorder is still writing (deleting it would free nothing while it is open).
        if (lstat(path.c_str(), &st) != 0 ||
            why_segment_skipped(path, quiet_seconds) != segment_skip::none) {
            continue;
        }
        // A file under upload, or stored and not yet removed, is not the guard's to delete.
        if (claims != nullptr && !claims->claim(segment.name))
            continue;
        const int unlinked = unlink(path.c_str());
        if (claims != nullptr)
            claims->release(segment.name);
        if (unlinked != 0)
            continue;
        ++deleted;
        const uint64_t bytes = static_cast<uint64_t>(st.st_size);
        metrics_segment_evicted(bytes);
        progress_line("disk guard: deleted %s unsent (%" PRIu64
                      " bytes): %s free on the recording file system, below KEEP_FREE_MB %" PRIu64
                      "\n",
                      printable_text(segment.name).c_str(), bytes, mib_text(free).c_str(),
                      keep_free_bytes / kMiB);
        if (!free_bytes(dir, &free))
            break;
    }
    if (free < keep_free_bytes && !g_said_nothing_left) {
        progress_line(
            "disk guard: %s free on the recording file system, below KEEP_FREE_MB %" PRIu64
            ", and no waiting segment left that may be deleted\n",
            mib_text(free).c_str(), keep_free_bytes / kMiB);
        g_said_nothing_left = true;
    }
    return deleted;
}

void keep_disk_free(const std::string& dir, const file_claims& claims) {
    // One snapshot per tick: a reload applies from the next tick on.
    const std::shared_ptr<const live_settings> settings = live_settings_now();
    keep_disk_free(dir, static_cast<uint64_t>(settings->keep_free_mb) * kMiB,
                   settings->quiet_seconds, &claims);
}
