// The metrics file: its path rule, the atomic replacement, and the once-a-second writer's
// decision to write only when something changed.
#include "status/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "status/metrics.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64_t kNow = 1700000100000;

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Restores the umask when the scope ends.
class umask_scope {
  public:
    explicit umask_scope(mode_t mask) : old_(umask(mask)) {}
    ~umask_scope() { umask(old_); }

  private:
    mode_t old_;
};

}  // namespace

TEST(MetricsFile, RelativePathsAreTakenFromTheExecutablesDirectory) {
    struct Case {
        const char* setting;
        const char* want;
    };
    const Case cases[] = {
        {"metrics.prom", "/opt/su/metrics.prom"},
        {"sub/m.prom", "/opt/su/sub/m.prom"},
        {"../node-exporter/su.prom", "/opt/su/../node-exporter/su.prom"},
        {"/var/lib/node-exporter/su.prom", "/var/lib/node-exporter/su.prom"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metrics_file_path("/opt/su/", c.setting), c.want) << c.setting;
}

TEST(MetricsFile, ReplaceSwapsTheWholeFileReadableByOthersWhateverTheUmask) {
    TempDir dir;
    const std::string path = dir.file("m.prom");
    const umask_scope mask(077);
    std::string error;
    ASSERT_TRUE(replace_file(path, "old\n", &error)) << error;
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(replace_file(path, "new text\n", &error)) << error;
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);

    EXPECT_EQ(read_whole_file(path), "new text\n");
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(MetricsFile, AFailedReplaceNamesTheCallAndLeavesTheOldFile) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(replace_file(dir.file("missing/m.prom"), "x\n", &error));
    EXPECT_NE(error.find("open " + dir.file("missing/m.prom.tmp") + ": "), std::string::npos)
        << error;

    // A later step failing (here the name aside is taken by a directory) keeps the old file.
    const std::string path = dir.file("m.prom");
    ASSERT_TRUE(replace_file(path, "old\n", &error));
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(replace_file(path, "new\n", &error));
    EXPECT_EQ(read_whole_file(path), "old\n");
    rmdir((path + ".tmp").c_str());
}

TEST(MetricsFile, WritesWhenSomethingChangedOrASegmentWaitsAndOnlyThen) {
    metrics_reset_for_test();
    TempDir dir;
    const std::string path = dir.file("m.prom");
    metrics_file file(path, "1.0.0", "b");

    file.tick_at(kNow);
    ASSERT_TRUE(exists(path)) << "the first tick writes the start-up state";
    ASSERT_EQ(unlink(path.c_str()), 0);
    file.tick_at(kNow + 1000);
    EXPECT_FALSE(exists(path)) << "nothing changed, nothing written";

    metrics_report_attempt(true);
    file.tick_at(kNow + 2000);
    ASSERT_TRUE(exists(path));
    EXPECT_NE(read_whole_file(path).find("segment_uploader_reports_total{result=\"ok\"} 1\n"),
              std::string::npos);

    // While a segment waits its age moves, so every tick writes.
    {
        const metrics_pass pass;
        metrics_pass_waiting(kNow, 5);
    }
    for (int i = 3; i <= 4; ++i) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        file.tick_at(kNow + i * 1000);
        ASSERT_TRUE(exists(path));
        EXPECT_NE(read_whole_file(path).find("segment_uploader_oldest_segment_age_seconds " +
                                             std::to_string(i) + ".000\n"),
                  std::string::npos);
    }
}

TEST(MetricsFile, AWriteFailurePrintsOneLineUntilAWriteSucceedsAgain) {
    metrics_reset_for_test();
    TempDir dir;
    const std::string sub = dir.file("sub");
    metrics_file file(sub + "/m.prom", "1.0.0", "b");

    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        metrics_report_attempt(true);
        file.tick_at(kNow + i * 1000);
    }
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    metrics_report_attempt(true);
    file.tick_at(kNow + 4000);
    ASSERT_EQ(unlink((sub + "/m.prom").c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    metrics_report_attempt(true);
    file.tick_at(kNow + 5000);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string line =
        "cannot write the metrics file: open " + sub + "/m.prom.tmp: No such file or directory\n";
    EXPECT_EQ(out, line + line);
}
