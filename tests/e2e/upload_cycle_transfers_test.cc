// The upload cycle end to end with several transfers at once (UPLOAD TRANSFERS): a backlog of
// eight channels goes up side by side, never two files of one channel at once and never more
// than TRANSFERS, each channel in time order, with the very object keys and report totals of
// one file at a time; a channel's next upload goes out while its last report is answered, at
// most one ahead, and waits for that report when its booking depends on it; a report that hangs
// holds only its own channel; SIGINT with transfers under way ends soon with nothing lost. Real
// daemon, real MariaDB, the local cloud answering each upload after a delay so that transfers
// overlap visibly in its records (each stored upload carries when its request began and when it was
// stored).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"

namespace upload_cycle_e2e {
namespace {

constexpr int kChannels = 8;
constexpr int kSegmentsPerChannel = 3;
constexpr int64_t kSegmentMs = 10000;

std::vector<stage_channel> eight_channels() {
    std::vector<stage_channel> channels;
    for (int i = 1; i <= kChannels; ++i) {
        channels.push_back({"TR", std::to_string(i), std::to_string(70 + i)});
    }
    return channels;
}

// Every channel records one unbroken run of segments from its own start, each channel's run
// after the one before, so that the oldest files of the backlog are all of one channel.
std::vector<std::string> backlog(const std::vector<stage_channel>& channels) {
    std::vector<std::string> names;
    for (int i = 0; i < kSegmentsPerChannel; ++i) {
        for (size_t c = 0; c < channels.size(); ++c) {
            const int64_t start =
                T0 + static_cast<int64_t>(c) * kSegmentsPerChannel * kSegmentMs + i * kSegmentMs;
            names.push_back(segment(start, start + kSegmentMs, channels[c].device_key()));
        }
    }
    return names;
}

// The channel whose identifier the object key carries, or "".
std::string channel_of(const std::vector<stage_channel>& channels, const std::string& key) {
    for (const stage_channel& c : channels) {
        if (key.find("-" + vbase64::getSessionId(c.channel_index) + "/") != std::string::npos) {
            return c.device_key();
        }
    }
    return "";
}

// The most stored uploads whose requests were open at the same moment ([began, stored]).
size_t most_open_at_once(const std::vector<local_cloud_record>& uploads) {
    std::vector<std::pair<long long, int>> edges;  // time, +1 open / -1 closed
    for (const local_cloud_record& r : uploads) {
        edges.emplace_back(r.began_ms, +1);
        edges.emplace_back(r.time_ms, -1);
    }
    // At one millisecond a close counts before an open: back to back is not at once.
    std::sort(edges.begin(), edges.end());
    size_t open = 0;
    size_t most = 0;
    for (const auto& e : edges) {
        open = static_cast<size_t>(static_cast<long long>(open) + e.second);
        most = std::max(most, open);
    }
    return most;
}

struct run_result {
    std::set<std::string> keys;
    // Per channel, its accepted reports in arrival order: session, start, total.
    std::map<std::string, std::vector<std::tuple<std::string, long long, long long>>> reports;
};

class UploadCycleTransfersTest : public UploadCycleTest {
  protected:
    // The options of a stage with these channels and TRANSFERS=transfers, whose daemon starts
    // once the test has placed its files.
    static stage_options transfers_options(std::vector<stage_channel> channels, int transfers = 4) {
        stage_options options;
        options.channels = std::move(channels);
        options.start = false;
        options.upload_settings = "TRANSFERS=" + std::to_string(transfers) + "\n";
        return options;
    }

    // The backlog placed before the daemon starts, with TRANSFERS=transfers and every upload
    // answered after delay_ms; returns what the cloud saw once all went up and was reported.
    run_result run_backlog(int transfers, int delay_ms) {
        stage_options options = transfers_options(eight_channels(), transfers);
        options.fault_upload = "delay=" + std::to_string(delay_ms) + ",always";
        upload_cycle_stage& s = stage(options);
        const std::vector<std::string> names = backlog(options.channels);
        for (const std::string& n : names) {
            s.write(n);
        }
        s.start_daemon();
        EXPECT_TRUE(s.wait_gone(names, 120s)) << "TRANSFERS=" << transfers;
        EXPECT_TRUE(s.wait_reports(names.size())) << "TRANSFERS=" << transfers;

        const std::vector<local_cloud_record> uploads = s.cloud().records("upload");
        run_result result;
        std::map<std::string, std::vector<local_cloud_record>> by_channel;
        std::vector<local_cloud_record> stored;
        for (const local_cloud_record& r : uploads) {
            if (r.outcome != "stored") {
                continue;
            }
            EXPECT_GE(r.began_ms, 0) << r.json;
            EXPECT_GE(r.time_ms, r.began_ms) << r.json;
            result.keys.insert(r.key);
            stored.push_back(r);
            by_channel[channel_of(options.channels, r.key)].push_back(r);
        }
        const size_t most = most_open_at_once(stored);
        if (transfers > 1) {
            EXPECT_GT(most, 1u) << "no two uploads were ever open at once";
        }
        EXPECT_LE(most, static_cast<size_t>(transfers));
        for (const auto& [key, records] : by_channel) {
            EXPECT_FALSE(key.empty());
            EXPECT_EQ(most_open_at_once(records), 1u) << key << ": two uploads at once";
            // Arrival order is time order: the keys' start times rise.
            for (size_t i = 1; i < records.size(); ++i) {
                EXPECT_LT(records[i - 1].key.substr(records[i - 1].key.find("/ts/")),
                          records[i].key.substr(records[i].key.find("/ts/")))
                    << key;
                EXPECT_LE(records[i - 1].time_ms, records[i].began_ms) << key;
            }
        }
        for (const stage_channel& c : options.channels) {
            for (const local_cloud_record& r : s.reports_of(c.device_key())) {
                result.reports[c.device_key()].emplace_back(r.session, r.numbers.at("start"),
                                                            r.numbers.at("tvd"));
            }
        }
        s.expect_no_file_lost();
        s.expect_no_secret_shown();
        return result;
    }
};

TEST_F(UploadCycleTransfersTest, ChannelsGoUpSideBySideInTimeOrderWithTheKeysOfOneAtATime) {
    const run_result side_by_side = run_backlog(4, 300);
    stage_.reset();
    const run_result one_at_a_time = run_backlog(1, 100);
    EXPECT_EQ(side_by_side.keys.size(), static_cast<size_t>(kChannels * kSegmentsPerChannel));
    EXPECT_EQ(side_by_side.keys, one_at_a_time.keys);
    EXPECT_EQ(side_by_side.reports, one_at_a_time.reports);
    // One session per channel, its total growing by one segment per report.
    for (const auto& [key, reports] : side_by_side.reports) {
        ASSERT_EQ(reports.size(), static_cast<size_t>(kSegmentsPerChannel)) << key;
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(std::get<2>(reports[i]), static_cast<long long>(i + 1) * kSegmentMs) << key;
        }
    }
}

TEST_F(UploadCycleTransfersTest, TheNextUploadOfAChannelGoesOutWhileItsLastReportIsAnswered) {
    const stage_options options = transfers_options({stage_channel{"L", "1", "81"}});
    upload_cycle_stage& s = stage(options);
    ASSERT_TRUE(s.cloud().control("report delay=1500,count=1"));  // the first report is slow
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {  // one session
        names.push_back(segment(T0 + i * kSegmentMs, T0 + (i + 1) * kSegmentMs, "L1"));
        s.write(names.back());
    }
    s.start_daemon();
    ASSERT_TRUE(s.wait_gone(names));
    ASSERT_TRUE(s.wait_reports(names.size()));
    const std::vector<local_cloud_record> uploads = s.cloud().records("upload");
    const std::vector<local_cloud_record> reports = s.reports_of("L1");
    ASSERT_EQ(uploads.size(), names.size());
    ASSERT_EQ(reports.size(), names.size());
    // The second and third files went up while the first report was still unanswered: the
    // reports follow on the transfer's report lane, one at a time, in order.
    EXPECT_LT(uploads[1].began_ms, reports[0].time_ms);
    EXPECT_LT(uploads[2].began_ms, reports[0].time_ms);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].session, session_id(T0));
        EXPECT_EQ(reports[i].numbers.at("tvd"), static_cast<long long>(i + 1) * kSegmentMs);
        EXPECT_GE(reports[i].began_ms, uploads[i].time_ms) << "a report before its upload";
    }
}

TEST_F(UploadCycleTransfersTest, AFileThatWouldOpenANewSessionWaitsForTheLastReport) {
    const stage_options options = transfers_options({stage_channel{"W", "1", "82"}});
    upload_cycle_stage& s = stage(options);
    // Every report is refused, each after a while: the first is still open when the second
    // file could go, and it fails in the end, so one file at a time the second file is held
    // in the first one's session.
    ASSERT_TRUE(s.cloud().control("report status=503,delay=200,always"));
    // The first file alone fills a session to its length limit: the next cannot continue it.
    const std::string first = segment(T0, T0 + 60 * kSegmentMs, "W1");
    const std::string next = segment(T0 + 60 * kSegmentMs, T0 + 61 * kSegmentMs, "W1");
    s.write(first);
    s.write(next);
    s.start_daemon();
    ASSERT_TRUE(s.wait_gone({first, next}));
    EXPECT_TRUE(s.wait_output("*********error upload ts recode segment  W1\n"));
    EXPECT_TRUE(
        s.stored(object_key(options.channels[0], T0 + 60 * kSegmentMs, T0 + 61 * kSegmentMs, T0)));
    EXPECT_EQ(count_of(s.output(), "*********new segment W1"), 0u);
}

TEST_F(UploadCycleTransfersTest, AReportThatNeverAnswersHoldsOnlyItsOwnChannel) {
    const stage_options options = transfers_options(eight_channels());
    upload_cycle_stage& s = stage(options);
    // The first report to arrive is never answered (the daemon gives it up after its own
    // time limit of 10 s); every other exchange is answered at once.
    ASSERT_TRUE(s.cloud().control("report delay=600000,count=1"));
    const std::vector<std::string> names = backlog(options.channels);
    for (const std::string& n : names) {
        s.write(n);
    }
    s.start_daemon();
    // The other seven channels all go up while that report still hangs.
    size_t left = names.size();
    ASSERT_TRUE(eventually(
        [&] {
            left = 0;
            for (const std::string& n : names) {
                left += s.present(n) ? 1 : 0;
            }
            return left <= static_cast<size_t>(kSegmentsPerChannel - 1);
        },
        60s))
        << left << " files left";
    EXPECT_EQ(count_of(s.output(), "up_ts_info ret:-"), 0u)
        << "the hung report ended before the other channels were through";
    // Once it is given up and parked, everything goes up and is reported in the end.
    ASSERT_TRUE(s.wait_gone(names, 90s));
    EXPECT_TRUE(eventually(
        [&] {
            for (const stage_channel& c : options.channels) {
                const std::vector<local_cloud_record> r = s.reports_of(c.device_key());
                if (r.empty() || r.back().numbers.at("tvd") != kSegmentsPerChannel * kSegmentMs) {
                    return false;
                }
            }
            return true;
        },
        90s));
}

TEST_F(UploadCycleTransfersTest, SigintWithTransfersUnderWayEndsSoonWithNothingLost) {
    stage_options options = transfers_options(eight_channels());
    options.fault_upload = "delay=1500,always";
    upload_cycle_stage& s = stage(options);
    const std::vector<std::string> names = backlog(options.channels);
    for (const std::string& n : names) {
        s.write(n);
    }
    s.start_daemon();
    // Four uploads under way: their "ts" lines are out, none has been answered yet.
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "\nts  ") >= 4; }));
    ASSERT_TRUE(s.daemon().send_signal(SIGINT));
    // The bound: the 2 s pause, the longest upload under way (1.5 s here) and one report
    // exchange; generous for sanitizer builds.
    const std::optional<int> status = s.daemon().wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    size_t left = 0;
    for (const std::string& n : names) {
        left += s.present(n) ? 1 : 0;
    }
    EXPECT_GT(left, 0u) << "the stop drained the whole backlog instead of ending";
    // Every file that went up was reported (or its report parked); TearDown checks that every
    // file that left the directory is in the store.
    const size_t stored = s.cloud().records("upload").size();
    EXPECT_EQ(stored, names.size() - left);
    EXPECT_EQ(s.cloud().records("report").size() + count_of(s.output(), " parked"),
              names.size() - left);
}

}  // namespace
}  // namespace upload_cycle_e2e
