// Cloud outages through the real daemon, a real MariaDB and the local cloud: a store that
// refuses connections and then answers 503 is tried less and less often (capped exponential
// back-off with full jitter) and the backlog drains once it is back; a file the store refuses
// on its own backs off alone; reports the device API does not take are parked in the journal
// beside the executable, survive a restart and all arrive, never an older one of a session
// after a newer; and a stop with a device API that never answers ends in time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/reliability_stage.h"
#include "tests/support/loopback_connections.h"

namespace reliability_e2e {
namespace {

using test_clock = std::chrono::steady_clock;

double seconds_between(test_clock::time_point a, test_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Lines of an output stretch that are not one of the two lines every pass prints.
size_t lines_beyond_passes(const std::string& text, const std::string& dir_line) {
    size_t n = 0;
    for (const std::string& line : lines_with(text, "")) {
        n += line == "up_ts_file_thread .. " || line == dir_line ? 0 : 1;
    }
    return n;
}

stage_options options_for(std::vector<stage_channel> channels, int retry_max_seconds) {
    stage_options options;
    options.channels = std::move(channels);
    options.ready = Ready::kSignalHandlers;
    options.retry_max_seconds = retry_max_seconds;
    return options;
}

constexpr int kRetryMaxSeconds = 10;

TEST_F(ReliabilityTest, StoreOutageIsRetriedSparselyAndTheBacklogDrainsSoonAfterItsReturn) {
    const std::vector<stage_channel> channels = {{"OUT", "1", "151"}, {"OUT", "2", "152"}};
    reliability_stage& s = stage(options_for(channels, kRetryMaxSeconds));
    const std::string dir_line = s.daemon().dir() + "/";

    // The store refuses connections (the device API too; no report is due meanwhile).
    ASSERT_EQ(s.cloud().stop(), 0);
    const test_clock::time_point outage = test_clock::now();
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        const stage_channel& c = channels[i % 2];
        const int64_t start = T0 + (i / 2) * 2000;
        names.push_back(segment(start, start + 2000, c.device_key()));
        s.write(names.back(), 188);
    }
    // The first 10 s: the curve starts at one retry per pass.
    ASSERT_TRUE(eventually([&] { return seconds_between(outage, test_clock::now()) >= 10; }, 15s));
    const size_t mark = s.output().size();
    const test_clock::time_point counted_from = test_clock::now();
    ASSERT_TRUE(eventually([&] { return seconds_between(outage, test_clock::now()) >= 30; }, 25s));
    // Then it answers, but 503 to every upload.
    s.cloud().restart("status=503,always", "");
    ASSERT_TRUE(eventually([&] { return seconds_between(outage, test_clock::now()) >= 60; }, 35s));
    const std::string window = s.output().substr(mark);
    const double window_s = seconds_between(counted_from, test_clock::now());
    const size_t attempts = count_of(window, "upload ts ret:");
    const size_t lines = lines_beyond_passes(window, dir_line);
    const size_t faults = s.cloud().records("upload").size();
    EXPECT_GT(attempts, 0u);
    EXPECT_LE(attempts, static_cast<size_t>(window_s)) << "at most one attempt a second";
    EXPECT_LE(lines, static_cast<size_t>(window_s)) << "at most one line a second";
    EXPECT_GT(faults, 0u) << "the 503 phase was reached";
    // After each failure one file probes the store, however many transfers there are: no two
    // attempts of the 503 phase come together (passes are 0.5 s apart).
    std::vector<long long> refused_at;
    for (const local_cloud_record& r : s.cloud().records("upload")) {
        refused_at.push_back(r.time_ms);
    }
    std::sort(refused_at.begin(), refused_at.end());
    for (size_t i = 1; i < refused_at.size(); ++i) {
        EXPECT_GE(refused_at[i] - refused_at[i - 1], 250) << "two attempts at once";
    }
    for (const std::string& n : names) {
        ASSERT_TRUE(s.present(n)) << n;
    }

    // The store is back: the first upload comes within the cap (plus a pass), then the
    // backlog drains at full speed.
    const size_t before_recovery = s.output().size();
    ASSERT_TRUE(s.cloud().control("clear"));
    const test_clock::time_point recovered = test_clock::now();
    ASSERT_TRUE(eventually(
        [&] { return s.output().find("upload ts ret:0 ", before_recovery) != std::string::npos; },
        std::chrono::seconds(kRetryMaxSeconds + 1)));
    const double first_upload_s = seconds_between(recovered, test_clock::now());
    ASSERT_TRUE(s.wait_gone(names, 240s));
    const double drained_s = seconds_between(recovered, test_clock::now());
    std::cerr << "store outage: " << attempts << " upload attempts and " << lines
              << " lines beyond the passes' own in " << window_s << " s ("
              << attempts * 60 / window_s << " attempts/min, " << lines / window_s
              << " lines/s); first upload " << first_upload_s << " s after recovery, "
              << names.size() << " files drained " << drained_s << " s after recovery\n";
    ASSERT_TRUE(s.wait_reports(names.size()));
}

TEST_F(ReliabilityTest, AFileTheStoreRefusesOnItsOwnBacksOffAloneAndHoldsNoOtherBack) {
    stage_channel bad{"BAD", "1", "161"};
    stage_channel good{"GOOD", "1", "162"};
    reliability_stage& s = stage(options_for({bad, good}, kRetryMaxSeconds));
    // A folder where the refused file's object would go: the store answers 409 every time.
    const std::string refused = segment(T0, T0 + kMin, "BAD1");
    const std::string in_the_way = s.cloud().object_path(object_key(bad, T0, T0 + kMin, T0));
    ASSERT_EQ(system(("mkdir -p '" + in_the_way + "'").c_str()), 0);
    s.write(refused);
    ASSERT_TRUE(s.wait_output(" code:409 "));
    const test_clock::time_point began = test_clock::now();

    // Other files written meanwhile go through at once, one after another.
    for (int i = 0; i < 8; ++i) {
        const std::string name = segment(T0 + i * kMin, T0 + (i + 1) * kMin, "GOOD1");
        s.write(name);
        ASSERT_TRUE(s.wait_gone({name}, 5s)) << "held back by the refused file";
        // A fixed observation window, not a wait for something: the refusals counted over
        // these eight 2-second stretches are the measurement.
        std::this_thread::sleep_for(2s);
    }
    const double span_s = seconds_between(began, test_clock::now());
    const size_t refusals = count_of(s.output(), " code:409 ");
    EXPECT_TRUE(s.present(refused));
    // Every pass would try it twice a second. On the curve (full jitter, capped at 10 s) about
    // eight tries are usual in 20 s, but one run in fifty has eleven or more: the bound is set
    // where jitter alone never reaches.
    EXPECT_LE(refusals, static_cast<size_t>(span_s)) << "in " << span_s << " s";
    std::cerr << "a file refused with 409: " << refusals << " attempts in " << span_s << " s\n";
    ASSERT_TRUE(s.wait_reports(8));
    EXPECT_EQ(count_of(s.output(), "*********new segment"), 0u);
}

// The session of each accepted report, with its total, in arrival order.
std::map<std::string, std::vector<long long>> totals_by_session(const reliability_stage& s) {
    std::map<std::string, std::vector<long long>> out;
    for (const local_cloud_record& r : s.cloud().records("report")) {
        if (r.outcome == "recorded") {
            out[r.access_key + " " + r.session].push_back(r.numbers.at("tvd"));
        }
    }
    return out;
}

TEST_F(ReliabilityTest, ReportsParkedThroughADeviceApiOutageAndARestartAllArriveInOrder) {
    const std::vector<stage_channel> channels = {{"PRK", "1", "171"}, {"PRK", "2", "172"}};
    reliability_stage& s = stage(options_for(channels, 5));
    const std::string journal = s.daemon().exe_path() + ".state/reports";
    ASSERT_TRUE(s.cloud().control("report status=503,always"));
    const test_clock::time_point outage = test_clock::now();

    // Files one at a time, so each is booked in time order: while the reports fail every
    // segment is held in its channel's session, and a restart goes on with it.
    std::map<std::string, long long> expected;  // access key + session -> latest total
    int64_t start = T0;
    const auto upload_round = [&](int files) {
        for (int i = 0; i < files; ++i) {
            for (const stage_channel& c : channels) {
                const std::string name = segment(start, start + kMin, c.device_key());
                s.write(name);
                ASSERT_TRUE(s.wait_gone({name}));
                ASSERT_TRUE(s.wait_output("report of " + name + " parked"));
            }
            start += kMin;
        }
    };
    upload_round(3);
    for (const stage_channel& c : channels) {
        expected[c.access_key() + " " + session_id(T0)] = 3 * kMin;
    }
    struct stat st;
    ASSERT_EQ(lstat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string parked = read_whole(journal).value_or("");
    for (const stage_channel& c : channels) {
        EXPECT_NE(parked.find(" " + c.device_key() + " "), std::string::npos) << parked;
        EXPECT_EQ(parked.find(c.secret_key()), std::string::npos);
        EXPECT_EQ(parked.find(c.access_key()), std::string::npos);
    }

    // SIGINT while reports are parked, and a new run in the same place.
    s.expect_clean_stop();
    s.restart_daemon();
    ASSERT_TRUE(s.wait_output("2 parked segment reports in " + journal));
    const int64_t second_run = start;
    upload_round(2);
    // The journal kept each channel's session: the files that follow on continue it.
    for (const stage_channel& c : channels) {
        expected[c.access_key() + " " + session_id(T0)] = 5 * kMin;
    }
    EXPECT_TRUE(s.reports_of("PRK1").empty());

    // The device API comes back after half a minute, with every report parked meanwhile.
    ASSERT_TRUE(eventually([&] { return seconds_between(outage, test_clock::now()) >= 30; }, 60s));
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(eventually(
        [&] {
            const auto got = totals_by_session(s);
            for (const auto& [session, total] : expected) {
                const auto it = got.find(session);
                if (it == got.end() || it->second.back() != total) {
                    return false;
                }
            }
            return true;
        },
        30s));
    for (const auto& [session, totals] : totals_by_session(s)) {
        EXPECT_EQ(expected.count(session), 1u) << session;
        for (size_t i = 1; i < totals.size(); ++i) {
            EXPECT_LE(totals[i - 1], totals[i]) << session << ": an older report after a newer";
        }
    }
    ASSERT_TRUE(s.wait_output(" sent, 0 waiting\n"));

    // An accepted parked report counts as a successful report: a segment that does not
    // continue its session (it starts long before the session's first end) opens a new one.
    const std::string later = segment(second_run - 10 * kMin, second_run - 9 * kMin, "PRK1");
    s.write(later);
    ASSERT_TRUE(s.wait_gone({later}));
    EXPECT_TRUE(s.wait_output("*********new segment PRK1\n"));
}

TEST_F(ReliabilityTest, StopWithADeviceApiThatNeverAnswersEndsInTimeAndParksTheReport) {
    stage_channel c{"HANG", "1", "181"};
    reliability_stage& s = stage(options_for({c}, 5));
    const std::string journal = s.daemon().exe_path() + ".state/reports";
    ASSERT_TRUE(s.cloud().control("report delay=600000,always"));
    const std::string name = segment(T0, T0 + kMin, "HANG1");
    s.write(name);
    ASSERT_TRUE(s.wait_output("upload ts ret:0 "));
    // The report is under way once the device API holds its connection.
    ASSERT_TRUE(
        eventually([&] { return established_connections_to(s.cloud().report_port()) > 0; }));
    const test_clock::time_point signalled = test_clock::now();
    s.expect_clean_stop();
    const double took_s = seconds_between(signalled, test_clock::now());
    EXPECT_LT(took_s, 20.0);
    std::cerr << "stop with a device API that never answers took " << took_s << " s\n";
    EXPECT_TRUE(read_whole(journal).has_value()) << "the report was parked";

    ASSERT_TRUE(s.cloud().control("clear"));
    s.restart_daemon();
    ASSERT_TRUE(eventually([&] { return s.reports_of("HANG1").size() == 1; }));
    EXPECT_EQ(s.reports_of("HANG1")[0].numbers.at("tvd"), kMin);
    ASSERT_TRUE(s.wait_output("parked report of HANG1 sent, 0 waiting\n"));
}

}  // namespace
}  // namespace reliability_e2e
