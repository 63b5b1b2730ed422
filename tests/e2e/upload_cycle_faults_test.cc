// The upload cycle end to end when things go wrong: an upload the store refuses, reports the
// device API refuses eight times, and a channel that appears in the database while the daemon
// runs. Real daemon, real MariaDB, the local cloud with injected faults.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"

namespace upload_cycle_e2e {
namespace {

constexpr int64_t kMin = 60000;

TEST_F(UploadCycleTest, RetriedUploadKeepsItsObjectKeyAndCountsItsDurationOnce) {
    stage_channel r{"R", "1", "51"};
    upload_cycle_stage& s = stage({r});
    const std::string first = segment(T0, T0 + kMin, "R1");

    ASSERT_TRUE(s.cloud().control("upload status=500,always"));
    s.write(first);
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), " code:500 ") >= 2; }));
    EXPECT_TRUE(s.present(first)) << "a file the store refused must stay";
    EXPECT_TRUE(s.cloud().records("report").empty()) << "no report without an upload";
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(s.wait_gone({first}));
    ASSERT_TRUE(s.wait_reports(1));

    // Every attempt, refused or not, named the same key: the session of the file itself.
    const std::string key = object_key(r, T0, T0 + kMin, T0);
    const std::vector<std::string> attempts = lines_with(s.output(), "upload ts ret:");
    ASSERT_GE(attempts.size(), 3u);
    for (const std::string& line : attempts) {
        EXPECT_NE(line.find(" key:" + key + " "), std::string::npos) << line;
    }
    EXPECT_NE(attempts.front().find(" code:500 "), std::string::npos) << attempts.front();
    EXPECT_NE(attempts.back().find("ret:0 "), std::string::npos) << attempts.back();
    EXPECT_TRUE(s.stored(key));

    // The next segment continues the session: its total holds each duration once.
    const std::string second = segment(T0 + kMin, T0 + 2 * kMin, "R1");
    s.write(second);
    ASSERT_TRUE(s.wait_gone({second}));
    ASSERT_TRUE(s.wait_reports(2));
    const std::vector<local_cloud_record> reports = s.reports_of("R1");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].numbers.at("tvd"), kMin);
    EXPECT_EQ(reports[1].numbers.at("tvd"), 2 * kMin);
    EXPECT_EQ(reports[1].session, session_id(T0));
    EXPECT_EQ(count_of(s.output(), "*********new segment"), 0u);
}

TEST_F(UploadCycleTest, ReportRefusedEightTimesHoldsTheNextRotation) {
    stage_channel h{"H", "1", "61"};
    upload_cycle_stage& s = stage({h});
    const std::string first = segment(T0, T0 + kMin, "H1");

    const std::optional<std::string> refused = s.refuse_reports_until_parked(first, 503);
    ASSERT_TRUE(refused);
    EXPECT_EQ(count_of(*refused, "up_ts_info ret:503  resp: \n"), 8u);
    EXPECT_EQ(count_of(*refused, "up_ts_info ret:"), 8u) << "no ninth attempt in the loop";
    EXPECT_FALSE(s.present(first)) << "the file goes after its upload, whatever the report";
    EXPECT_TRUE(s.stored(object_key(h, T0, T0 + kMin, T0)));

    // A segment that would open a new session (it starts 120 s before the stored end) is
    // added to the current one while the reports fail; its report replaces the parked one,
    // which arrives once the device API is back.
    const std::string held = segment(T0 - kMin, T0, "H1");
    s.write(held);
    ASSERT_TRUE(s.wait_gone({held}));
    EXPECT_TRUE(s.wait_output("*********error upload ts recode segment  H1\n"));
    ASSERT_TRUE(s.wait_output("report of " + held + " parked"));
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(s.wait_reports(1));
    EXPECT_TRUE(s.stored(object_key(h, T0 - kMin, T0, T0)));
    std::vector<local_cloud_record> reports = s.reports_of("H1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].session, session_id(T0));
    EXPECT_EQ(reports[0].numbers.at("start"), T0);
    EXPECT_EQ(reports[0].numbers.at("tvd"), 2 * kMin);

    // That report succeeded, so the next such segment rotates again.
    const std::string rotated = segment(T0 - 3 * kMin, T0 - 2 * kMin, "H1");
    s.write(rotated);
    ASSERT_TRUE(s.wait_gone({rotated}));
    ASSERT_TRUE(s.wait_reports(2));
    EXPECT_NE(s.output().find("*********new segment H1\n"), std::string::npos);
    reports = s.reports_of("H1");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].session, session_id(T0 - 3 * kMin));
    EXPECT_EQ(reports[1].numbers.at("tvd"), kMin);
    EXPECT_EQ(count_of(s.output(), "*********error upload ts recode segment"), 1u);
}

TEST_F(UploadCycleTest, ChannelAddedWhileRunningIsUploadedAfterTheNextRefresh) {
    stage_channel late{"N", "7", "71"};
    late.in_table = false;
    upload_cycle_stage& s = stage({late});
    const std::string name = segment(T0, T0 + kMin, "N7");

    s.write(name);
    ASSERT_TRUE(s.wait_output("passed over " + name + ": channel unknown\n"));
    ASSERT_TRUE(s.wait_passes(3));
    EXPECT_EQ(count_of(s.output(), "ts  " + name + "\n"), 1u) << "announced once, not every pass";
    EXPECT_TRUE(s.present(name)) << "unknown until the table has it";
    const size_t refreshes = count_of(s.output(), "the number of the result is");
    ASSERT_TRUE(s.db().insert_channels({late.row()}));
    // The 10-second refresh reads the row, and the next pass takes the file.
    ASSERT_TRUE(s.wait_gone({name}));
    EXPECT_GT(count_of(s.output(), "the number of the result is 1\n"), 0u);
    EXPECT_GT(count_of(s.output(), "the number of the result is"), refreshes);
    ASSERT_TRUE(s.wait_reports(1));
    EXPECT_TRUE(s.stored(object_key(late, T0, T0 + kMin, T0)));
    EXPECT_EQ(s.reports_of("N7").size(), 1u);
}

}  // namespace
}  // namespace upload_cycle_e2e
