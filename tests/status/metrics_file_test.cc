// The metrics file: its path rule, the once-a-second writer's decision to write only when
// something changed, its mode and its failure line (the replacement itself is tested with
// common/replace_file), and the writer's thread.
#include "status/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "status/metrics.h"
#include "status/metrics_writer.h"
#include "tests/support/poll_until.h"
#include "tests/support/read_whole.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask_scope.h"

namespace {

// The fixed time in milliseconds that the tests hand to tick_at. Steps of 1000 from it are whole
// seconds, so the ages in the file come out exact whatever the real clock says.
constexpr int64_t kNow = 1700000100000;

// Asks for existence alone, not for the right to read; any failure of access counts as absent.
bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

// The directory is passed with its trailing slash. An absolute setting ignores it, and ".." is
// kept in the joined path as written, not resolved.
TEST(MetricsFile, RelativePathsAreTakenFromTheExecutablesDirectory) {
    struct test_case {
        const char* setting;
        const char* want;
    };
    const test_case cases[] = {
        {"metrics.prom", "/opt/su/metrics.prom"},
        {"sub/m.prom", "/opt/su/sub/m.prom"},
        {"../node-exporter/su.prom", "/opt/su/../node-exporter/su.prom"},
        {"/var/lib/node-exporter/su.prom", "/var/lib/node-exporter/su.prom"},
    };
    for (const test_case& c : cases)
        EXPECT_EQ(metrics_file_path("/opt/su/", c.setting), c.want) << c.setting;
}

TEST(MetricsFile, IsReadableByOthersWhateverTheUmask) {
    metrics_reset_for_test();
    temp_dir dir;
    const std::string path = dir.file("m.prom");
    // Under this mask a plain create with mode 0644 would end up as 0600, so the check for 0644
    // below only holds if the mode is set independently of the mask. Declared after the directory,
    // the scope ends before the directory does.
    const umask_scope mask(077);
    metrics_file(path, "1.0.0", "b").tick_at(kNow);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The new content goes to this name first; a successful write must not leave it behind.
    EXPECT_FALSE(exists(path + ".tmp"));
}

// The writer's own thread writes the file without any timer of the daemon, keeps writing
// while something changes, and its end comes without waiting out an interval.
TEST(MetricsFile, TheWritersOwnThreadWritesAndEndsPromptly) {
    metrics_reset_for_test();
    temp_dir dir;
    const std::string path = dir.file("m.prom");
    // Declared outside the block because the measured time runs from the block's last statement to
    // after the writer's destructor.
    auto ended = std::chrono::steady_clock::now();
    {
        const metrics_writer writer(std::make_shared<metrics_file>(path, "1.0.0", "b"),
                                    std::chrono::milliseconds(20));
        const std::string ok = "segment_uploader_reports_total{result=\"ok\"} 1\n";
        // The first file is awaited before the attempt is reported, so the "ok" line with 1 can
        // only come from a later write. The ten seconds are a ceiling, not a wait.
        ASSERT_TRUE(poll_until([&] { return exists(path); }, std::chrono::seconds(10)));
        metrics_report_attempt(true);
        EXPECT_TRUE(
            poll_until([&] { return read_whole(path).value_or("").find(ok) != std::string::npos; },
                       std::chrono::seconds(10)))
            << "written again";
        ended = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(1));
}

TEST(MetricsFile, WritesWhenSomethingChangedOrASegmentWaitsAndOnlyThen) {
    metrics_reset_for_test();
    temp_dir dir;
    const std::string path = dir.file("m.prom");
    metrics_file file(path, "1.0.0", "b");

    file.tick_at(kNow);
    ASSERT_TRUE(exists(path)) << "the first tick writes the start-up state";
    // Removing the file makes the next write visible: it reappears only if a tick wrote it. The
    // following tick also shows that a missing file is not in itself a reason to write.
    ASSERT_EQ(unlink(path.c_str()), 0);
    file.tick_at(kNow + 1000);
    EXPECT_FALSE(exists(path)) << "nothing changed, nothing written";

    metrics_report_attempt(true);
    file.tick_at(kNow + 2000);
    ASSERT_TRUE(exists(path));
    EXPECT_NE(
        read_whole(path).value_or("").find("segment_uploader_reports_total{result=\"ok\"} 1\n"),
        std::string::npos);

    // While a segment waits its age moves, so every tick writes.
    {
        // The segment shows up in the gauges only when the pass object is destroyed, hence the
        // block.
        const metrics_pass pass;
        metrics_pass_waiting(kNow, 5);
    }
    // Nothing is reported between these ticks. The segment's time is kNow, so the tick at kNow +
    // 3000 must write an age of 3.000 and the next one 4.000.
    for (int i = 3; i <= 4; ++i) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        file.tick_at(kNow + i * 1000);
        ASSERT_TRUE(exists(path));
        EXPECT_NE(
            read_whole(path).value_or("").find("segment_uploader_oldest_segment_age_seconds " +
                                               std::to_string(i) + ".000\n"),
            std::string::npos);
    }
}

// A gauge that follows the clock (the upload timetable's cap) has no event of its own: each
// tick asks the sampler first, and a change it brings is written at that tick.
std::atomic<uint64_t> g_sampled_cap{0};

TEST(MetricsFile, EachTickAsksTheSamplerAndWritesWhatItChanged) {
    metrics_reset_for_test();
    temp_dir dir;
    const std::string path = dir.file("m.prom");
    metrics_file file(path, "1.0.0", "b");
    // The sampler reads a global, so the test can move the cap between ticks without calling a
    // metrics hook itself.
    metrics_set_sampler([] { metrics_set_upload_cap(g_sampled_cap.load(), false); });
    g_sampled_cap = 512;
    file.tick_at(kNow);
    // The leading newline ties the match to the start of a line, and the trailing one keeps 512
    // from matching a longer number.
    EXPECT_NE(read_whole(path).value_or("").find("\nsegment_uploader_upload_cap_kibps 512\n"),
              std::string::npos);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The sampler sets 512 a second time here; setting an equal value does not count as a change.
    file.tick_at(kNow + 1000);
    EXPECT_FALSE(exists(path)) << "the same cap, nothing written";
    g_sampled_cap = 64;
    file.tick_at(kNow + 2000);
    EXPECT_NE(read_whole(path).value_or("").find("\nsegment_uploader_upload_cap_kibps 64\n"),
              std::string::npos);
    // The sampler was set through a free function, not on the file object, so it does not go away
    // with this test's locals.
    metrics_set_sampler(nullptr);
}

TEST(MetricsFile, AWriteFailurePrintsOneLineUntilAWriteSucceedsAgain) {
    metrics_reset_for_test();
    temp_dir dir;
    // Only the name is made here; the directory is missing, so opening the temporary file in it
    // fails.
    const std::string sub = dir.file("sub");
    metrics_file file(sub + "/m.prom", "1.0.0", "b");

    testing::internal::CaptureStdout();
    // Each round reports a new attempt so that the tick has something to write and fails again;
    // only the first of the three failures prints.
    for (int i = 0; i < 3; ++i) {
        metrics_report_attempt(true);
        file.tick_at(kNow + i * 1000);
    }
    // With the directory in place the next tick succeeds, which arms the failure line again.
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    metrics_report_attempt(true);
    file.tick_at(kNow + 4000);
    // The file has to go first, since rmdir removes only an empty directory.
    ASSERT_EQ(unlink((sub + "/m.prom").c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    metrics_report_attempt(true);
    file.tick_at(kNow + 5000);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string line =
        "cannot write the metrics file: open " + sub + "/m.prom.tmp: No such file or directory\n";
    // One line from the tick at kNow and one from the tick at kNow + 5000, with nothing printed
    // for the repeated failures or for the success.
    EXPECT_EQ(out, line + line);
}
