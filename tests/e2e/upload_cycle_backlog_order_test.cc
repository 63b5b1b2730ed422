// The upload cycle end to end with a backlog: files that waited through a store outage go up
// oldest first, so each channel's recording books into the same sessions as when its files
// arrived one at a time, whatever order the files were placed in. Real daemon, real MariaDB,
// the local cloud failing every upload until the test clears it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"

namespace upload_cycle_e2e {
namespace {

constexpr int kSegments = 60;  // per channel: ten minutes of 10-second segments
constexpr int64_t kSegmentMs = 10000;

TEST_F(UploadCycleTest, BacklogPlacedNewestFirstBooksLikeFilesArrivingOneAtATime) {
    const std::vector<stage_channel> channels = {
        {"OB", "1", "61"}, {"OB", "2", "62"}, {"OB", "3", "63"}};
    upload_cycle_stage& s = stage(channels);
    // Each channel records from its own start; one unbroken recording each.
    std::map<std::string, int64_t> first_start;
    for (size_t c = 0; c < channels.size(); ++c) {
        first_start[channels[c].device_key()] = T0 + static_cast<int64_t>(c) * 3000;
    }

    ASSERT_TRUE(s.cloud().control("upload status=503,always"));
    // Renamed in newest first: the reverse of time order, channel by channel.
    std::vector<std::string> names;
    for (int i = kSegments - 1; i >= 0; --i) {
        for (const stage_channel& c : channels) {
            const int64_t start = first_start[c.device_key()] + i * kSegmentMs;
            names.push_back(segment(start, start + kSegmentMs, c.device_key()));
            s.write(names.back());
        }
    }
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), " code:503 ") >= 2; }));
    EXPECT_TRUE(s.cloud().records("report").empty());
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(s.wait_gone(names, 180s)) << s.output().substr(0, 4000);
    ASSERT_TRUE(s.wait_reports(names.size()));

    // Sessions and totals as if the files had come one at a time: 60 contiguous segments
    // (the last one taken while the session held 590,000 ms) make one session per channel.
    std::map<std::string, std::set<std::string>> sessions_in_keys;
    for (const local_cloud_record& r : s.cloud().records("upload")) {
        if (r.outcome != "stored") {
            continue;
        }
        const std::string tail = r.key.substr(r.key.rfind('-') + 1);
        for (const stage_channel& c : channels) {
            if (r.key.find("-" + vbase64::getSessionId(c.channel_index) + "/") !=
                std::string::npos) {
                sessions_in_keys[c.device_key()].insert(tail.substr(0, tail.size() - 3));
            }
        }
    }
    for (const stage_channel& c : channels) {
        const int64_t start = first_start[c.device_key()];
        EXPECT_EQ(sessions_in_keys[c.device_key()], std::set<std::string>{session_id(start)})
            << c.device_key();
        for (int i = 0; i < kSegments; ++i) {
            const int64_t seg = start + i * kSegmentMs;
            EXPECT_TRUE(s.stored(object_key(c, seg, seg + kSegmentMs, start)))
                << c.device_key() << " segment " << i;
        }
        const std::vector<local_cloud_record> reports = s.reports_of(c.device_key());
        ASSERT_EQ(reports.size(), static_cast<size_t>(kSegments)) << c.device_key();
        long long total = 0;
        for (const local_cloud_record& r : reports) {
            EXPECT_EQ(r.session, session_id(start)) << c.device_key();
            EXPECT_GT(r.numbers.at("tvd"), total) << c.device_key() << ": a total went back";
            total = r.numbers.at("tvd");
        }
        EXPECT_EQ(total, kSegments * kSegmentMs) << c.device_key();
    }
    s.expect_no_file_lost();
    s.expect_no_secret_shown();
}

}  // namespace
}  // namespace upload_cycle_e2e
