// The disk guard in the running daemon: its copy lives on a small tmpfs of the test's own (a
// private mount namespace; root only, skipped elsewhere), KEEP_FREE_MB asks for more than is
// free, and while the segments wait (their channel is unknown: the database is not reached)
// the first pass deletes the oldest of them unsent, one line each, until the limit is met; the
// metrics file counts them. Nothing but segments is deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "tests/e2e/runtime_waits.h"
#include "tests/support/daemon_process.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr auto kWait = 20s;  // generous: sanitizer builds on a busy machine

uint64_t free_bytes(const std::string& dir) {
    struct statvfs vfs {};
    statvfs(dir.c_str(), &vfs);
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool write_mib(const std::string& path) {
    const unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const std::string block(kMiB, 's');
    return fd.get() >= 0 && write(fd.get(), block.data(), block.size()) == ssize_t(kMiB);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A tmpfs over dir, taken off again when the object goes (before dir itself is removed).
class tmpfs_mount {
  public:
    tmpfs_mount(const std::string& dir, uint64_t size_mib) : dir_(dir) {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0,
                         ("size=" + std::to_string(size_mib) + "m,mode=0700").c_str()) == 0;
    }
    ~tmpfs_mount() {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

std::string seg(int64_t start) {
    return std::to_string(start) + "_" + std::to_string(start + 60000) + "_GONE1.ts";
}

}  // namespace

TEST(DiskGuardE2E, FirstPassDeletesTheOldestWaitingSegmentsUntilTheLimitIsMet) {
    temp_dir base;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    struct stat exe {};
    ASSERT_EQ(stat((std::string(SEGUP_BINARY_DIR) + "/segment-uploader").c_str(), &exe), 0);
    const uint64_t size_mib = static_cast<uint64_t>(exe.st_size) / kMiB + 16;
    const tmpfs_mount small(base.path(), size_mib);
    ASSERT_TRUE(small.mounted()) << strerror(errno);
    // The daemon's copy and its directory go onto the small file system.
    const char* old_tmpdir = getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", base.path().c_str(), 1);
    auto d = std::make_unique<daemon_process>();
    if (old_tmpdir)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");

    // Eight waiting segments of 1 MiB, written newest first, and a 1 MiB file of another kind.
    for (int i = 7; i >= 0; --i)
        ASSERT_TRUE(write_mib(d->file(seg(1700000000000 + i * 60000))));
    ASSERT_TRUE(write_mib(d->file("camera.bin")));
    // Three more MiB than are free (less what the daemon writes itself): at least three go.
    const uint64_t limit_mib = free_bytes(d->dir()) / kMiB + 3;
    d->write_file("configstorage.ini",
                  "[UPLOAD]\nQUIET_SECONDS=0\nKEEP_FREE_MB=" + std::to_string(limit_mib) +
                      "\n[STATUS]\nMETRICS_FILE=uploader.prom\n");
    d->start({{"MYSQL_TCP_PORT", "1"}});
    // The guard runs at the start of each pass: after the second pass began, the first one's
    // deletions are all done.
    ASSERT_TRUE(runtime_e2e::wait_for_count(*d, "up_ts_file_thread .. \n", 2, kWait))
        << d->output();
    const std::string out = d->output();

    // The oldest go first, each with its line; the newest stay; so does the other file.
    int deleted = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string name = seg(1700000000000 + i * 60000);
        const bool gone = !exists(d->file(name));
        if (gone) {
            EXPECT_EQ(deleted, i) << name << " deleted before an older one";
            ++deleted;
            EXPECT_NE(out.find("disk guard: deleted " + name + " unsent (1048576 bytes): "),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_GE(deleted, 3) << out;
    EXPECT_LE(deleted, 5) << out;
    EXPECT_TRUE(exists(d->file("camera.bin")));
    EXPECT_GE(free_bytes(d->dir()), limit_mib * kMiB);
    EXPECT_NE(out.find("below KEEP_FREE_MB " + std::to_string(limit_mib) + "\n"), std::string::npos)
        << out;

    // The metrics file counts them (it is rewritten at most once a second).
    const bool counted = poll_until(
        [&] {
            const std::string text = d->read_file("uploader.prom").value_or("");
            return text.find("\nsegment_uploader_evicted_files_total " + std::to_string(deleted) +
                             "\n") != std::string::npos &&
                   text.find("\nsegment_uploader_evicted_bytes_total " +
                             std::to_string(deleted * kMiB) + "\n") != std::string::npos;
        },
        kWait, 100ms);
    EXPECT_TRUE(counted) << d->read_file("uploader.prom").value_or("(none)");

    ASSERT_TRUE(d->wait_until_ready(kWait));
    ASSERT_TRUE(d->send_signal(SIGINT));
    EXPECT_TRUE(exited_with(d->wait_exit(kWait), 0)) << d->output();
    d.reset();
}
