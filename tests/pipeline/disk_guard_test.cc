// The disk guard on a small file system of the test's own: a tmpfs mounted over a temporary
// directory in a private mount namespace (the test runs as root; elsewhere it is skipped).
// With the free space short, the oldest segments by the start in their names go first, one
// line each, until the limit is met; names of other forms, hidden files, links and a segment
// still open for writing stay; nothing is deleted with the guard off or the space enough.
#include "pipeline/disk_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "status/metrics.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(DiskGuardName, OnlyTheStrictSegmentFormMayBeDeleted) {
    const struct {
        const char* name;
        bool evictable;
        int64_t start;
    } cases[] = {
        {"1700000000000_1700000060000_K.ts", true, 1700000000000},
        {"1_2_a_b.ts", true, 1},
        {"0_0_K.ts", true, 0},
        {"1_2_K.ts.part", false, 0},  // a candidate of the upload, but not finished
        {"1_2_K.tsx", false, 0},
        {"1_2_.ts", false, 0},     // no device key
        {"1_2.ts", false, 0},      // one underscore
        {"a_2_K.ts", false, 0},    // start not digits
        {"1_-2_K.ts", false, 0},   // end not digits
        {" 1_2_K.ts", false, 0},   // blank before start
        {"1_2_K.x.ts", false, 0},  // a dot in the key
        {".hidden_1_2_K.ts", false, 0},
        {"99999999999999999999_2_K.ts", false, 0},  // start out of range
        {"notes.txt", false, 0},
        {"segment-uploader.reports", false, 0},
    };
    for (const auto& c : cases) {
        int64_t start = -1;
        EXPECT_EQ(is_evictable_segment_name(c.name, &start), c.evictable) << c.name;
        if (c.evictable) {
            EXPECT_EQ(start, c.start) << c.name;
        }
    }
}

// A tmpfs of size_mib over a fresh temporary directory, seen by this process alone.
class small_file_system {
  public:
    explicit small_file_system(int size_mib) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        const std::string options = "size=" + std::to_string(size_mib) + "m,mode=0700";
        mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_file_system() {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string dir() const { return dir_.path() + "/"; }

    uint64_t free_bytes() const {
        struct statvfs vfs {};
        statvfs(dir_.path().c_str(), &vfs);
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }

    bool write(const std::string& name, uint64_t bytes) const {
        const unique_fd fd(open((dir() + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        const std::string block(64 * 1024, 'v');
        for (uint64_t done = 0; fd.get() >= 0 && done < bytes; done += block.size()) {
            if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                return false;
        }
        return fd.get() >= 0;
    }

    bool exists(const std::string& name) const {
        struct stat st {};
        return lstat((dir() + name).c_str(), &st) == 0;
    }

  private:
    temp_dir dir_;
    bool mounted_ = false;
};

std::string seg(int64_t start) {
    return std::to_string(start) + "_" + std::to_string(start + 60000) + "_CAM1.ts";
}

TEST(DiskGuard, DeletesTheOldestSegmentsUntilTheLimitIsMetAndNothingElse) {
    small_file_system fs(12);
    if (!fs.mounted())
        GTEST_SKIP() << "no private tmpfs here (needs root)";
    metrics_reset_for_test();
    // Six segments of 1 MiB written in an order unlike their starts, and files of other
    // forms beside them, 1 MiB each too.
    const int64_t starts[] = {1700000300000, 1700000000000, 1700000500000,
                              1700000100000, 1700000400000, 1700000200000};
    for (int64_t start : starts)
        ASSERT_TRUE(fs.write(seg(start), kMiB));
    const std::vector<std::string> others = {"notes.txt", "1_2_CAM1.ts.part",
                                             ".1600000000000_1600000060000_CAM1.ts",
                                             "segment-uploader.log"};
    for (const std::string& name : others)
        ASSERT_TRUE(fs.write(name, kMiB));
    ASSERT_EQ(symlink("notes.txt", (fs.dir() + "1500000000000_1500000060000_CAM1.ts").c_str()), 0);
    // The oldest segment of all is still being written: it stays, and the next ones go.
    const std::string writing = seg(1690000000000);
    ASSERT_TRUE(fs.write(writing, kMiB));
    const unique_fd writer(open((fs.dir() + writing).c_str(), O_WRONLY));
    ASSERT_GE(writer.get(), 0);

    // Limit: what is free now plus 2.5 MiB, so exactly three deletions meet it.
    const uint64_t free_before = fs.free_bytes();
    const uint64_t limit = (free_before / kMiB + 3) * kMiB;
    ASSERT_LT(free_before + 2 * kMiB, limit);

    testing::internal::CaptureStdout();
    const size_t deleted = keep_disk_free(fs.dir(), limit, 0);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(deleted, 3u) << out;
    EXPECT_GE(fs.free_bytes(), limit);
    for (int64_t start : {1700000000000, 1700000100000, 1700000200000}) {
        EXPECT_FALSE(fs.exists(seg(start))) << seg(start);
        EXPECT_NE(out.find("disk guard: deleted " + seg(start) + " unsent (1048576 bytes): "),
                  std::string::npos)
            << out;
    }
    for (int64_t start : {1700000300000, 1700000400000, 1700000500000})
        EXPECT_TRUE(fs.exists(seg(start))) << seg(start);
    EXPECT_TRUE(fs.exists(writing));
    for (const std::string& name : others)
        EXPECT_TRUE(fs.exists(name)) << name;
    EXPECT_TRUE(fs.exists("1500000000000_1500000060000_CAM1.ts"));  // the link
    // The lines come oldest first and name the reason.
    EXPECT_LT(out.find(seg(1700000000000)), out.find(seg(1700000100000)));
    EXPECT_LT(out.find(seg(1700000100000)), out.find(seg(1700000200000)));
    EXPECT_NE(out.find("below KEEP_FREE_MB " + std::to_string(limit / kMiB) + "\n"),
              std::string::npos)
        << out;
    const metrics_snapshot m = metrics_read();
    EXPECT_EQ(m.evicted_files, 3u);
    EXPECT_EQ(m.evicted_bytes, 3 * kMiB);

    // Enough space now: the next pass deletes nothing and says nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(keep_disk_free(fs.dir(), limit, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DiskGuard, OffOrWithSpaceEnoughDeletesNothingAndWhenNothingIsLeftSaysSoOnce) {
    small_file_system fs(8);
    if (!fs.mounted())
        GTEST_SKIP() << "no private tmpfs here (needs root)";
    metrics_reset_for_test();
    ASSERT_TRUE(fs.write(seg(1700000000000), kMiB));
    ASSERT_TRUE(fs.write("notes.txt", 5 * kMiB));

    testing::internal::CaptureStdout();
    EXPECT_EQ(keep_disk_free(fs.dir(), 0, 0), 0u);                       // off
    EXPECT_EQ(keep_disk_free(fs.dir(), fs.free_bytes() - kMiB, 0), 0u);  // space enough
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs.exists(seg(1700000000000)));

    // A segment that is not quiet yet stays; nothing else may go: one line, said once.
    const uint64_t limit = 64 * kMiB;
    testing::internal::CaptureStdout();
    EXPECT_EQ(keep_disk_free(fs.dir(), limit, 3600), 0u);
    EXPECT_EQ(keep_disk_free(fs.dir(), limit, 3600), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs.exists(seg(1700000000000)));
    EXPECT_EQ(out.find("disk guard: deleted"), std::string::npos) << out;
    const std::string nothing_left = "no waiting segment left that may be deleted\n";
    ASSERT_NE(out.find(nothing_left), std::string::npos) << out;
    EXPECT_EQ(out.find(nothing_left), out.rfind(nothing_left)) << out;

    // Quiet now, but under upload (the upload cycle refuses the claim): it stays.
    std::vector<std::string> claimed, released;
    const file_claims busy{[&](const std::string& name) {
                               claimed.push_back(name);
                               return false;
                           },
                           [&](const std::string& name) { released.push_back(name); }};
    testing::internal::CaptureStdout();
    EXPECT_EQ(keep_disk_free(fs.dir(), limit, 0, &busy), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs.exists(seg(1700000000000)));
    EXPECT_EQ(claimed, std::vector<std::string>{seg(1700000000000)});
    EXPECT_TRUE(released.empty());

    // Free to take: the segment goes, its claim released; notes.txt stays although space is
    // still short.
    const file_claims free_to_take{[&](const std::string& name) {
                                       claimed.push_back(name);
                                       return true;
                                   },
                                   [&](const std::string& name) { released.push_back(name); }};
    testing::internal::CaptureStdout();
    EXPECT_EQ(keep_disk_free(fs.dir(), limit, 0, &free_to_take), 1u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(released, std::vector<std::string>{seg(1700000000000)});
    EXPECT_FALSE(fs.exists(seg(1700000000000)));
    EXPECT_TRUE(fs.exists("notes.txt"));
    EXPECT_EQ(metrics_read().evicted_files, 1u);
}

}  // namespace
