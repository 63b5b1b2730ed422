// segment_skip from two threads at once, as the daemon calls it: the disk guard on the upload
// timer's thread and the transfers on theirs, each checking files whose modification time
// lies far ahead of the clock. The names already announced are shared by both; run under
// ThreadSanitizer, which would name a set changed by one thread while another reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "segments/segment_skip.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kFilesPerThread = 200;

// A file whose modification time lies a day ahead of the clock.
std::string future_file(const temp_dir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0)
        close(fd);
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 24 * 3600;
    times[1] = times[0];
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
}

}  // namespace

TEST(SegmentSkipThreads, TwoThreadsCheckFilesWithAFutureModificationTimeAtOnce) {
    temp_dir dir;
    std::vector<std::vector<std::string>> paths(2);
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < kFilesPerThread; ++i)
            paths[t].push_back(future_file(dir, std::to_string(t) + "_" + std::to_string(i)));
    }
    std::vector<std::thread> threads;
    std::vector<int> finished(2, 0);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (const std::string& path : paths[t]) {
                if (why_segment_skipped(path, 2) == segment_skip::none)
                    ++finished[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // A wrong clock's modification time: every file is taken as finished.
    EXPECT_EQ(finished[0], kFilesPerThread);
    EXPECT_EQ(finished[1], kFilesPerThread);
}
