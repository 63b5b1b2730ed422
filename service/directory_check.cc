// The --check lines about the recording directory: that this account can make, write and
// remove a file in it (the daemon writes its .ini, .log and report journal there and removes
// every segment it stored), and whether the read lease that tells a finished segment from one
// still being written can be taken: on a file of its own (the file system grants leases) and,
// when others may put files there, on theirs (CAP_LEASE). Its test file has a name beginning
// with "." that no segment can have, and is removed at once. Main thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "common/c_handle.h"
#include "common/errno_text.h"
#include "common/printable_text.h"
#include "common/unique_fd.h"
#include "segments/segment_name.h"
#include "service/config_check.h"

namespace {

constexpr int kCapLease = 28;  // linux/capability.h

// True when CAP_LEASE is in this process's effective set.
bool has_cap_lease() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps >> kCapLease) & 1ULL;
        }
    }
    return false;
}

// The owner of a segment file in dir that is not this account's, or -1 for none; only
// metadata is read.
long foreign_segment_owner(const std::string& dir) {
    const c_handle<DIR, closedir> listing(opendir(dir.c_str()));
    if (!listing)
        return -1;
    while (const dirent* entry = readdir(listing.get())) {
        if (!is_segment_candidate(entry->d_name))
            continue;
        struct stat st;
        if (lstat((dir + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid != geteuid()) {
            return static_cast<long>(st.st_uid);
        }
    }
    return -1;
}

// Takes and drops a read lease on the file; 0 or the errno of the refusal.
int try_lease(const std::string& path) {
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    // As the upload pass does: a breaking writer signals SIGURG, which is ignored, not SIGIO.
    if (fcntl(fd.get(), F_SETSIG, SIGURG) != 0)
        return errno;
    if (fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0)
        return errno;
    fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return 0;
}

void check_leases(const std::string& dir, const std::string& own_file,
                  std::vector<check_line>* lines) {
    const int refusal = try_lease(own_file);
    if (refusal != 0) {
        lines->push_back(
            {false, "leases in " + dir + ": refused on a file of this account's own (" +
                        errno_text(refusal) +
                        "); a segment still being written is then told only by QUIET_SECONDS: "
                        "keep the directory on a local file system (ext4, xfs, tmpfs)"});
        return;
    }
    if (has_cap_lease()) {
        lines->push_back({true, "leases in " + dir + ": ok (CAP_LEASE held)"});
        return;
    }
    struct stat st;
    const bool shared = stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const long foreign = foreign_segment_owner(dir);
    if (!shared && foreign < 0) {
        lines->push_back(
            {true, "leases in " + dir + ": ok (only this account writes the directory)"});
        return;
    }
    const std::string whose = foreign >= 0
                                  ? "segments of uid " + std::to_string(foreign) + " are there"
                                  : "the directory lets others put files in it";
    lines->push_back(
        {false, "leases in " + dir + ": no CAP_LEASE, and " + whose +
                    ": a segment of another owner still being written is then told only by "
                    "QUIET_SECONDS; the unit grants it (AmbientCapabilities=CAP_LEASE): run the "
                    "check as the unit runs the daemon (README, \"Operating it\")"});
}

}  // namespace

void check_directory(const std::string& dir, std::vector<check_line>* lines) {
    const std::string test_file = dir + ".segment-uploader-check-" + std::to_string(getpid());
    {
        const unique_fd fd(
            open(test_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            lines->push_back(
                {false, "directory " + dir + ": cannot create a file (" + errno_text(errno) +
                            "); the account needs write access: chown root:segment-uploader " +
                            dir + " && chmod 2770 " + dir});
            return;
        }
        if (write(fd.get(), "check\n", 6) != 6) {
            const int error = errno;
            unlink(test_file.c_str());
            lines->push_back({false, "directory " + dir + ": cannot write a file (" +
                                         errno_text(error) + "); free space or quota?"});
            return;
        }
    }
    std::vector<check_line> leases;
    check_leases(dir, test_file, &leases);
    if (unlink(test_file.c_str()) != 0) {
        lines->push_back({false, "directory " + dir + ": cannot remove the test file " +
                                     printable_text(test_file) + " (" + errno_text(errno) +
                                     "); stored segments could not be deleted: give the "
                                     "account write access to the directory"});
    } else {
        lines->push_back({true, "directory " + dir + ": ok (a test file written and removed)"});
    }
    lines->insert(lines->end(), leases.begin(), leases.end());
}
