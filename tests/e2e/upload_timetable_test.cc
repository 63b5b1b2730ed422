// The upload timetable end to end: the real daemon under libfaketime (its wall clock moved to
// just before a minute, its monotonic clock left alone), a real MariaDB and the local cloud,
// with a MAX_UPLOAD_KBPS that pauses uploads from that minute and lifts the pause the minute
// after. Segments written during the pause wait in the directory, the metrics file shows the
// pause, and they go up once the next minute comes; the test jumps the faked clock to a few
// seconds before it instead of waiting the minute out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/faketime.h"
#include "tests/e2e/reliability_stage.h"
#include "tests/support/metrics_reader.h"

namespace reliability_e2e {
namespace {

// "HH:MM" of t in UTC, the daemon's time zone here.
std::string utc_clock(time_t t) {
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", utc.tm_hour, utc.tm_min);
    return text;
}

// libfaketime's offset that puts the faked clock at about target.
std::string offset_to(time_t target) {
    return "+" + std::to_string(target - time(nullptr));
}

class UploadTimetableTest : public ReliabilityTest {
  protected:
    void SetUp() override {
        if (!faketime::installed()) {
            GTEST_SKIP() << "libfaketime is not installed (Debian's faketime)";
        }
    }

    // The daemon's metrics as the format's parser reads them once cond holds.
    template <typename Cond>
    bool metrics_show(const reliability_stage& s, Cond cond) {
        return eventually([&] {
            std::string error;
            const std::optional<parsed_metrics> m =
                read_metrics_file(s.daemon().file("uploader.prom"), &error);
            return m && cond(*m);
        });
    }

    temp_dir stamp_dir_;
};

TEST_F(UploadTimetableTest, FilesWaitThroughAPauseAndGoUpWhenTheNextMinuteLiftsIt) {
    // A minute boundary one to two minutes ahead of the real clock, so that upload tokens
    // (valid an hour by the faked clock) stay good at the store.
    const time_t pause = (time(nullptr) / 60 + 2) * 60;
    const std::string pause_entry = utc_clock(pause) + ",pause";
    const std::string lift_entry = utc_clock(pause + 60) + ",off";
    const std::string stamp = stamp_dir_.file("faketime");
    faketime::set_time(stamp, offset_to(pause - 2));
    stage_options options;
    options.channels = {{"TTB", "1", "231"}};
    options.ready = Ready::kSignalHandlers;
    options.retry_max_seconds = 1;
    options.env = faketime::env(stamp);
    options.env.emplace_back("TZ", "UTC0");
    options.cloud_settings = "MAX_UPLOAD_KBPS = " + pause_entry + " " + lift_entry + "\n";
    options.upload_settings = "[STATUS]\nMETRICS_FILE = uploader.prom\n";
    reliability_stage& s = stage(std::move(options));

    // The minute comes while the daemon runs: the pause is in force from then on.
    ASSERT_TRUE(s.wait_output("upload timetable: " + pause_entry + " in force ("));
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(segment(T0 + i * kMin, T0 + (i + 1) * kMin, "TTB1"));
        s.write(names.back());
    }
    // A pass has counted them waiting while the pause holds, and nothing went up.
    EXPECT_TRUE(metrics_show(s, [](const parsed_metrics& m) {
        return m.at("segment_uploader_uploads_paused") == 1 &&
               m.at("segment_uploader_backlog_files") == 3;
    }));
    for (const std::string& name : names) {
        EXPECT_TRUE(s.present(name)) << name;
    }
    EXPECT_EQ(count_of(s.output(), "upload ts ret:0 "), 0u);

    // A few seconds before the next minute; then the pause is lifted and the files go up.
    faketime::set_time(stamp, offset_to(pause + 57));
    ASSERT_TRUE(s.wait_gone(names));
    const std::string out = s.output();
    const size_t lifted = out.find("upload timetable: " + lift_entry + " in force (");
    ASSERT_NE(lifted, std::string::npos);
    EXPECT_GT(out.find("upload ts ret:0 "), lifted) << "an upload before the pause was lifted";
    EXPECT_TRUE(metrics_show(s, [](const parsed_metrics& m) {
        return m.at("segment_uploader_uploads_paused") == 0 &&
               m.at("segment_uploader_upload_cap_kibps") == 0;
    }));
    EXPECT_TRUE(eventually([&] { return s.reports_of("TTB1").size() == names.size(); }));
}

}  // namespace
}  // namespace reliability_e2e
