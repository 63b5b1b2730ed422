// The metrics file end to end: the real daemon with STATUS METRICS_FILE set, the private
// MariaDB and the local cloud; the file is read with the format's reference parser after
// uploads, reports, passed-over files and a backlog the store refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "service/build_version.h"
#include "tests/e2e/upload_cycle_stage.h"
#include "tests/support/metrics_reader.h"
#include "tests/support/poll_until.h"

namespace upload_cycle_e2e {
namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class MetricsFileTest : public UploadCycleTest {
  protected:
    // Starts the stage's daemon with METRICS_FILE relative to its directory.
    upload_cycle_stage& metrics_stage(std::vector<stage_channel> channels) {
        stage_options options;
        options.channels = std::move(channels);
        options.start = false;
        stage_ = std::make_unique<upload_cycle_stage>(std::move(options));
        daemon_process& d = stage_->daemon();
        d.write_file("configstorage.ini", d.read_file("configstorage.ini").value_or("") +
                                              "[STATUS]\nMETRICS_FILE=uploader.prom\n");
        stage_->start_daemon();
        return *stage_;
    }

    std::string path() const { return stage_->daemon().file("uploader.prom"); }

    // The file as the parser reads it once cond holds for it; fails the test at the deadline.
    template <typename Cond>
    parsed_metrics wait_metrics(Cond cond) {
        parsed_metrics last;
        std::string error;
        const bool met = eventually([&] {
            std::optional<parsed_metrics> m = read_metrics_file(path(), &error);
            if (!m)
                return false;
            last = *m;
            return cond(last);
        });
        EXPECT_TRUE(met) << error << "\n" << read_whole(path()).value_or("(no file)");
        return last;
    }
};

TEST_F(MetricsFileTest, FollowsUploadsReportsSkippedFilesAndTheBacklog) {
    stage_channel m{"M", "1", "71"};
    stage_channel quiet{"Q", "1", "72", std::nullopt};  // in the registry without a sub-stream
    // Before the start: the start-up refresh is stamped while the stage waits for the daemon.
    const int64_t started = now_ms();
    upload_cycle_stage& s = metrics_stage({m, quiet});

    const std::string stored = segment(T0, T0 + 60000, "M1");
    s.write(stored, 10 * 188);
    s.write(segment(T0, T0 + 60000, "Q1"));
    s.write(segment(T0, T0 + 60000, "Z1"));  // no such channel
    ASSERT_TRUE(s.wait_gone({stored}));
    ASSERT_TRUE(s.wait_reports(1));

    // The upload goes as soon as the file is renamed in; the files passed over show from the
    // next count of the directory on.
    parsed_metrics got = wait_metrics([](const parsed_metrics& p) {
        return p.at("segment_uploader_reports_total{result=\"ok\"}") == 1 &&
               p.at("segment_uploader_skipped_files{reason=\"unknown_channel\"}") == 1;
    });
    EXPECT_EQ(got.at("segment_uploader_build_info{build=\"" + std::string(kSegupBuild) +
                     "\",version=\"" + kSegupVersion + "\"}"),
              1);
    EXPECT_EQ(got.at("segment_uploader_uploads_total{result=\"ok\"}"), 1);
    EXPECT_EQ(got.at("segment_uploader_uploads_total{result=\"failed\"}"), 0);
    EXPECT_EQ(got.at("segment_uploader_upload_bytes_total"), 10 * 188);
    EXPECT_EQ(got.at("segment_uploader_reports_total{result=\"failed\"}"), 0);
    EXPECT_EQ(got.at("segment_uploader_reports_parked"), 0);
    EXPECT_EQ(got.at("segment_uploader_registry_channels"), 2);
    EXPECT_EQ(got.at("segment_uploader_backlog_files"), 0);
    EXPECT_EQ(got.at("segment_uploader_oldest_segment_age_seconds"), 0);
    EXPECT_EQ(got.at("segment_uploader_skipped_files{reason=\"unknown_channel\"}"), 1);
    EXPECT_EQ(got.at("segment_uploader_skipped_files{reason=\"no_substream\"}"), 1);
    for (const char* ts : {"segment_uploader_last_upload_success_timestamp_seconds",
                           "segment_uploader_registry_last_refresh_success_timestamp_seconds"}) {
        EXPECT_GE(got.at(ts), (started - 1000) / 1000.0) << ts;
        EXPECT_LE(got.at(ts), now_ms() / 1000.0) << ts;
    }
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The store refuses: the file waits, and its age (from the end time in its name) shows.
    ASSERT_TRUE(s.cloud().control("upload status=500,always"));
    const int64_t end = now_ms() - 90000;
    const std::string waiting = segment(end - 60000, end, "M1");
    s.write(waiting, 4 * 188);
    got = wait_metrics([](const parsed_metrics& p) {
        return p.at("segment_uploader_backlog_files") == 1 &&
               p.at("segment_uploader_uploads_total{result=\"failed\"}") >= 1;
    });
    EXPECT_EQ(got.at("segment_uploader_backlog_bytes"), 4 * 188);
    EXPECT_GE(got.at("segment_uploader_oldest_segment_age_seconds"), 90);
    EXPECT_LE(got.at("segment_uploader_oldest_segment_age_seconds"), (now_ms() - end) / 1000.0);

    // While it waits the age moves, so the file is replaced, but at most once a second. The
    // watch lasts 3.5 s at least, longer while fewer than three versions were seen (a loaded
    // machine may run a writer's turn late).
    std::set<std::pair<ino_t, int64_t>> versions;  // inode and modification time
    const auto watch_start = std::chrono::steady_clock::now();
    const auto at_least_until = watch_start + std::chrono::milliseconds(3500);
    poll_until(
        [&] {
            if (stat(path().c_str(), &st) == 0)
                versions.emplace(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
            return std::chrono::steady_clock::now() >= at_least_until && versions.size() >= 3;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(10));
    const double watched_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - watch_start).count();
    EXPECT_GE(versions.size(), 3u);
    // The one there at the start, then at most one a second.
    EXPECT_LE(versions.size(), static_cast<size_t>(watched_s) + 2) << "in " << watched_s << " s";
    EXPECT_TRUE(s.present(waiting));
}

// While the store backs off, most passes only count the directory: every one of them must
// count it as a full pass does, or the skipped-file series drop to 0 and a link named like a
// segment joins the backlog until the next full pass.
TEST_F(MetricsFileTest, SkippedFilesAndBacklogHoldWhileTheStoreBacksOff) {
    stage_channel m{"M", "1", "71"};
    stage_channel quiet{"Q", "1", "72", std::nullopt};
    upload_cycle_stage& s = metrics_stage({m, quiet});
    ASSERT_TRUE(s.cloud().control("upload status=500,always"));
    const std::string waiting = segment(T0, T0 + 60000, "M1");
    s.write(waiting);
    s.write(segment(T0, T0 + 60000, "Q1"));
    s.write(segment(T0, T0 + 60000, "Z1"));
    const std::string target = s.daemon().file("not-a-segment.bin");
    s.daemon().write_file("not-a-segment.bin", "x");
    ASSERT_EQ(
        symlink(target.c_str(), s.daemon().file(segment(T0 + 60000, T0 + 120000, "M1")).c_str()),
        0);

    const auto as_a_full_pass_counts = [](const parsed_metrics& p) {
        return p.at("segment_uploader_backlog_files") == 1 &&
               p.at("segment_uploader_skipped_files{reason=\"unknown_channel\"}") == 1 &&
               p.at("segment_uploader_skipped_files{reason=\"no_substream\"}") == 1 &&
               p.at("segment_uploader_skipped_files{reason=\"not_regular_file\"}") == 1;
    };
    // Three refusals in, the store's waits have grown past a pass.
    wait_metrics([&](const parsed_metrics& p) {
        return p.at("segment_uploader_uploads_total{result=\"failed\"}") >= 3 &&
               as_a_full_pass_counts(p);
    });
    // For 4 s every reading must count as a full pass does: a watch for the first that does not.
    std::string error;
    std::string broken;
    const bool broke = poll_until(
        [&] {
            const std::optional<parsed_metrics> p = read_metrics_file(path(), &error);
            if (p && as_a_full_pass_counts(*p))
                return false;
            broken = p ? read_whole(path()).value_or("(no file)") : error;
            return true;
        },
        std::chrono::seconds(4), std::chrono::milliseconds(50));
    ASSERT_FALSE(broke) << broken;
    EXPECT_TRUE(s.present(waiting));
}

}  // namespace
}  // namespace upload_cycle_e2e
