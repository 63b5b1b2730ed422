// The upload cycle end to end: which files are taken, how segments are booked into sessions
// (continue, rotate, the 4999/5000 and 599999/600000 thresholds), the object keys and metadata
// the store receives and the reports the device API receives. Real daemon, real MariaDB, the
// local cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"

namespace upload_cycle_e2e {
namespace {

constexpr int64_t kMin = 60000;

// One channel per case: a first segment [T0, first_end], then a second one; the second either
// continues the first's session or opens its own.
struct session_case {
    const char* what;
    stage_channel channel;
    int64_t first_end;
    int64_t second_start;
    int64_t second_end;
    bool continues;
};

TEST_F(UploadCycleTest, SegmentsContinueOrRotateSessionsAtTheThresholds) {
    const std::vector<session_case> cases = {
        {"consecutive segments", {"S", "1", "11"}, T0 + kMin, T0 + kMin, T0 + 2 * kMin, true},
        {"start 4999 before the stored end",
         {"G", "1", "21"},
         T0 + kMin,
         T0 + kMin - 4999,
         T0 + 2 * kMin,
         true},
        {"start 5000 before the stored end",
         {"G", "2", "22"},
         T0 + kMin,
         T0 + kMin - 5000,
         T0 + 2 * kMin,
         false},
        {"session of 599999 ms", {"L", "1", "31"}, T0 + 599999, T0 + 599999, T0 + 659999, true},
        {"session of 600000 ms", {"L", "2", "32"}, T0 + 600000, T0 + 600000, T0 + 660000, false},
    };
    std::vector<stage_channel> channels;
    for (const session_case& c : cases) {
        channels.push_back(c.channel);
    }
    upload_cycle_stage& s = stage(channels);

    // One segment per channel at a time, so the directory's listing order cannot matter.
    std::vector<std::string> firsts, seconds;
    for (const session_case& c : cases) {
        firsts.push_back(segment(T0, c.first_end, c.channel.device_key()));
        seconds.push_back(segment(c.second_start, c.second_end, c.channel.device_key()));
    }
    for (const std::string& f : firsts) {
        s.write(f);
    }
    ASSERT_TRUE(s.wait_gone(firsts));
    ASSERT_TRUE(s.wait_reports(cases.size()));
    for (const std::string& f : seconds) {
        s.write(f);
    }
    ASSERT_TRUE(s.wait_gone(seconds));
    ASSERT_TRUE(s.wait_reports(2 * cases.size()));

    const std::string out = s.output();
    for (const session_case& c : cases) {
        SCOPED_TRACE(c.what);
        const stage_channel& ch = c.channel;
        const int64_t first_duration = c.first_end - T0;
        const int64_t second_duration = c.second_end - c.second_start;
        const int64_t second_session = c.continues ? T0 : c.second_start;
        EXPECT_TRUE(s.stored(object_key(ch, T0, c.first_end, T0)));
        auto second = s.stored(object_key(ch, c.second_start, c.second_end, second_session));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->meta["x-vr-meta-d"], std::to_string(second_duration));

        const std::vector<local_cloud_record> reports = s.reports_of(ch.device_key());
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].session, session_id(T0));
        EXPECT_EQ(reports[0].numbers.at("start"), T0);
        EXPECT_EQ(reports[0].numbers.at("tvd"), first_duration);
        EXPECT_EQ(reports[1].session, session_id(second_session));
        EXPECT_EQ(reports[1].numbers.at("start"), second_session);
        EXPECT_EQ(reports[1].numbers.at("tvd"),
                  c.continues ? first_duration + second_duration : second_duration);
        EXPECT_EQ(count_of(out, "*********new segment " + ch.device_key() + "\n"),
                  c.continues ? 0u : 1u);
    }
    EXPECT_EQ(count_of(out, "<<<<<<<<<<<<<<<<< up_ts_info record error"), 0u);
}

TEST_F(UploadCycleTest, OnlySegmentNamesOfChannelsWithASubStreamAreUploaded) {
    stage_channel part{"P", "1", "41"};
    stage_channel underscore{"a_b", "1", "42"};  // device key a_b1 holds an underscore
    stage_channel empty_rtsp{"E", "1", "43", std::string("")};
    stage_channel null_rtsp{"E", "2", "44", std::nullopt};
    // Its channel identifier alone (base64 of 800 digits) makes the key longer than 1023.
    stage_channel long_key{"K", "1", std::string(800, '9')};
    upload_cycle_stage& s = stage({part, underscore, empty_rtsp, null_rtsp, long_key});

    const std::vector<std::string> kept = {
        "notes.txt",                      // no ".ts"
        ".hidden_1_2_P1.ts",              // hidden
        "1_2.ts",                         // one underscore: does not parse
        segment(T0, T0 + kMin, "E1"),     // empty sub-stream URL
        segment(T0, T0 + kMin, "E2"),     // no sub-stream URL
        segment(T0, T0 + kMin, "NOPE9"),  // unknown channel
        segment(T0, T0 + kMin, "K1"),     // object key too long: never cut, file kept
    };
    for (const std::string& k : kept) {
        s.write(k);
    }
    s.write("1_2_P1.ts.part");
    s.write("1_2_a_b1.ts");
    ASSERT_TRUE(s.wait_gone({"1_2_P1.ts.part", "1_2_a_b1.ts"}));
    ASSERT_TRUE(s.wait_reports(2));

    // Several more passes see the kept files; none of them is taken.
    ASSERT_TRUE(s.wait_passes(3));
    for (const std::string& k : kept) {
        EXPECT_TRUE(s.present(k)) << k;
    }
    const std::string out = s.output();
    EXPECT_EQ(count_of(out, "ts  notes.txt"), 0u);
    EXPECT_EQ(count_of(out, "ts  .hidden"), 0u);
    EXPECT_GT(count_of(out, "ts  1_2.ts\n"), 0u);
    EXPECT_GT(count_of(out, "ts  " + segment(T0, T0 + kMin, "NOPE9") + "\n"), 0u);
    EXPECT_EQ(count_of(out, "upload ts ret:"), 2u) << "only the two segments reach the upload";
    EXPECT_GT(count_of(out, "object key longer than 1023 characters, file left in place: " +
                                segment(T0, T0 + kMin, "K1") + "\n"),
              0u);

    // Both open a session at 1: keys end in 1-2-<session>.ts, under their own channel.
    auto p = s.stored(object_key(part, 1, 2, 1));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->key.substr(p->key.size() - 10), "/1-2-MQ.ts");
    EXPECT_EQ(p->meta["x-vr-meta-d"], "1");
    EXPECT_EQ(p->meta["x-vr-meta-s"], "123");
    EXPECT_EQ(p->meta["x-vr-meta-c"], "1");
    const std::string o = p->meta["x-vr-meta-o"];
    EXPECT_EQ(o.size(), 20u);
    EXPECT_EQ(o.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << o;
    EXPECT_TRUE(s.stored(object_key(underscore, 1, 2, 1)));
    ASSERT_EQ(s.reports_of("a_b1").size(), 1u);
    EXPECT_EQ(s.reports_of("a_b1")[0].numbers.at("tvd"), 1);
    ASSERT_EQ(s.reports_of("P1").size(), 1u);
}

}  // namespace
}  // namespace upload_cycle_e2e
