// Crashes at every step of a segment's way, through the real daemon, a real MariaDB and the
// local cloud: the daemon kills itself (SIGKILL, as a power cut or an out-of-memory kill
// would) after the store's 200, after the booking is durable, after the file is removed,
// after the report was accepted, and in the middle of a journal record; then a torture run
// kills it at seeded random moments while several channels' segments arrive and both cloud
// services fail and hang at times. After each, a restart must bring the rule back: every
// segment stored (under one key) or still on disk, at most one more upload of a file that was
// in flight and to the same key, every session's last accepted total the sum of its stored
// segments' durations, totals never going backwards, and a channel's session going on across
// the restart.
//
// SEGUP_TORTURE_KILLS sets how many kills the torture run makes (default 4, for CI); run it
// longer by hand, e.g. SEGUP_TORTURE_KILLS=200 build/tests/e2e/e2e_field_tests
// --gtest_filter='*Torture*'.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

int torture_kills() {
    const char* text = std::getenv("SEGUP_TORTURE_KILLS");
    const long kills = text ? std::strtol(text, nullptr, 10) : 0;
    return kills > 0 ? static_cast<int>(std::min(kills, 100000L)) : 4;
}

// The times and session of a stored object's key ".../ts/<start>-<end>-<session>.ts".
struct key_parts {
    int64_t start = 0;
    int64_t end = 0;
    std::string session;
};

key_parts parts_of(const std::string& key) {
    key_parts p;
    const size_t ts = key.rfind("/ts/");
    const std::string tail = key.substr(ts + 4, key.size() - ts - 4 - 3);
    const size_t d1 = tail.find('-');
    const size_t d2 = tail.find('-', d1 + 1);
    p.start = std::stoll(tail.substr(0, d1));
    p.end = std::stoll(tail.substr(d1 + 1, d2 - d1 - 1));
    p.session = tail.substr(d2 + 1);
    return p;
}

// A stage of its own per run, with the checks of the rule above instead of the usual
// "stored exactly once" (a file in flight at a kill may go up once more, to the same key).
class CrashSafetyTest : public ::testing::Test {
  protected:
    // The daemon is started by the test, once its files are in place.
    reliability_stage& stage(std::vector<stage_channel> channels, int transfers) {
        stage_options options;
        options.start = false;
        options.channels = std::move(channels);
        options.ready = Ready::kSignalHandlers;
        options.retry_max_seconds = 1;
        options.upload_settings = "TRANSFERS=" + std::to_string(transfers) + "\n";
        stage_ = std::make_unique<reliability_stage>(std::move(options));
        return *stage_;
    }

    // Starts the daemon again after it died, without a crash point.
    static void restart_after_kill(reliability_stage& s) {
        ASSERT_TRUE(s.daemon().wait_exit(kWait).has_value()) << "the daemon did not die";
        s.set_env({});
        s.start_daemon();
    }

    // Per channel access key and session: the totals the device API recorded, in the order
    // they arrived (a report the test's fault plan delayed is recorded late, but arrived when
    // it was sent).
    static std::map<std::string, std::vector<long long>> reported(const reliability_stage& s) {
        std::vector<local_cloud_record> records = s.cloud().records("report");
        std::stable_sort(records.begin(), records.end(),
                         [](const local_cloud_record& a, const local_cloud_record& b) {
                             return a.began_ms < b.began_ms;
                         });
        std::map<std::string, std::vector<long long>> out;
        for (const local_cloud_record& r : records) {
            if (r.outcome == "recorded") {
                out[r.access_key + " " + r.session].push_back(r.numbers.at("tvd"));
            }
        }
        return out;
    }

    // Per channel access key and session: the sum of the durations of its stored segments.
    static std::map<std::string, long long> stored_totals(const reliability_stage& s,
                                                          const std::vector<stage_channel>& cs) {
        std::map<std::string, long long> out;
        std::set<std::string> keys;
        for (const local_cloud_record& r : s.cloud().records("upload")) {
            if (r.outcome == "stored") {
                keys.insert(r.key);
            }
        }
        for (const std::string& key : keys) {
            for (const stage_channel& c : cs) {
                const std::string prefix = std::string("corvane/v1/") + kAppId + "-" +
                                           vbase64::getSessionId(c.channel_index) + "/ts/";
                if (key.rfind(prefix, 0) == 0) {
                    const key_parts p = parts_of(key);
                    out[c.access_key() + " " + p.session] += p.end - p.start;
                }
            }
        }
        return out;
    }

    // Waits until the directory holds none of the names and every session's last report
    // carries its stored total; then checks the whole rule.
    void expect_everything_stored_and_reported(reliability_stage& s,
                                               const std::vector<stage_channel>& channels,
                                               const std::vector<std::string>& names, int kills) {
        EXPECT_TRUE(s.wait_gone(names)) << "files left in the directory";
        const bool settled = eventually(
            [&] {
                const auto totals = stored_totals(s, channels);
                const auto reports = reported(s);
                for (const auto& [session, total] : totals) {
                    const auto it = reports.find(session);
                    if (it == reports.end() || it->second.back() != total) {
                        return false;
                    }
                }
                return true;
            },
            60s);
        EXPECT_TRUE(settled) << "a stored session's last report lacks its total";
        const auto totals = stored_totals(s, channels);
        for (const auto& [session, sent] : reported(s)) {
            EXPECT_EQ(totals.count(session), 1u) << session << " reported, nothing stored";
            for (size_t i = 1; i < sent.size(); ++i) {
                EXPECT_LE(sent[i - 1], sent[i]) << session << ": an older total after a newer";
            }
        }
        // Each segment under one key, sent at most once more per kill, byte for byte.
        const std::vector<local_cloud_record> uploads = s.cloud().records("upload");
        for (const std::string& name : names) {
            const std::vector<local_cloud_record> copies = s.stored_of(uploads, name);
            std::set<std::string> keys;
            for (const local_cloud_record& r : copies) {
                keys.insert(r.key);
            }
            EXPECT_EQ(keys.size(), 1u) << name << " stored under " << keys.size() << " keys";
            EXPECT_LE(copies.size(), static_cast<size_t>(1 + kills)) << name;
            if (!copies.empty()) {
                EXPECT_EQ(read_whole(s.cloud().object_path(copies.front().key)), ts_payload(name))
                    << name;
            }
        }
    }

    void TearDown() override {
        if (!stage_) {
            return;
        }
        stage_->expect_clean_stop();
        stage_->expect_no_secret_shown();
        if (HasFailure()) {
            stage_->show_outputs();
        }
        stage_.reset();
    }

    std::unique_ptr<reliability_stage> stage_;
};

struct crash_case {
    const char* at;            // SEGUP_CRASH_AT
    const char* report_fault;  // the device API's fault before the crash ("": healthy)
};

TEST_F(CrashSafetyTest, ACrashAtEveryStepOfASegmentsWayLosesNothing) {
    const std::vector<crash_case> cases = {
        {"after-upload:3", ""},
        {"after-booking:3", ""},
        {"after-removal:3", ""},
        {"after-report:3", ""},
        {"mid-record:3", ""},
        {"after-booking:3", "status=503,always"},
        {"after-upload:4", "status=503,always"},
    };
    for (const crash_case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + (*c.report_fault ? " with reports failing" : ""));
        const std::vector<stage_channel> channels = {{"CRA", "1", "191"}, {"CRA", "2", "192"}};
        reliability_stage& s = stage(channels, 1);
        if (*c.report_fault) {
            ASSERT_TRUE(s.cloud().control(std::string("report ") + c.report_fault));
        }
        // Contiguous one-minute segments, one session per channel, placed before the start.
        std::vector<std::string> names;
        for (int i = 0; i < 3; ++i) {
            for (const stage_channel& ch : channels) {
                names.push_back(segment(T0 + i * kMin, T0 + (i + 1) * kMin, ch.device_key()));
                s.write(names.back());
            }
        }
        s.set_env({{"SEGUP_CRASH_AT", c.at}});
        s.start_daemon(false);
        restart_after_kill(s);
        ASSERT_TRUE(s.cloud().control("clear"));
        // Files that follow on after the restart continue the channel's session.
        for (const stage_channel& ch : channels) {
            names.push_back(segment(T0 + 3 * kMin, T0 + 4 * kMin, ch.device_key()));
            s.write(names.back());
        }
        expect_everything_stored_and_reported(s, channels, names, 1);
        for (const auto& [session, total] : stored_totals(s, channels)) {
            EXPECT_NE(session.find(session_id(T0)), std::string::npos)
                << session << ": a new session after the restart";
            EXPECT_EQ(total, 4 * kMin) << session;
        }
        stage_->expect_clean_stop();
        if (HasFailure()) {
            return;
        }
        stage_.reset();
    }
}

// Segments of several channels keep arriving while the daemon is killed at seeded random
// moments, the device API fails or hangs by a seeded plan and the store is slow or fails.
TEST_F(CrashSafetyTest, TortureWithKillsAtRandomMomentsLosesNothing) {
    const std::vector<stage_channel> channels = {
        {"TOR", "1", "193"}, {"TOR", "2", "194"}, {"TOR", "3", "195"}};
    reliability_stage& s = stage(channels, 4);
    s.start_daemon();
    const int kills = torture_kills();
    std::mt19937 rng(20261218);
    const char* const report_faults[] = {"status=503,p=0.5", "delay=3000,p=0.3", "drop,p=0.3",
                                         "clear"};
    const char* const upload_faults[] = {"delay=300,p=0.5", "status=503,p=0.3", "clear"};
    std::vector<std::string> names;
    int64_t next = T0;
    const auto write_round = [&] {
        for (const stage_channel& ch : channels) {
            names.push_back(segment(next, next + kMin, ch.device_key()));
            s.write(names.back());
        }
        next += kMin;
    };
    for (int round = 0; round < kills; ++round) {
        const std::string seed = ",seed=" + std::to_string(rng());
        ASSERT_TRUE(s.cloud().control(std::string("report ") + report_faults[rng() % 4] + seed));
        ASSERT_TRUE(s.cloud().control(std::string("upload ") + upload_faults[rng() % 3] + seed));
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(300 + rng() % 2500);
        while (std::chrono::steady_clock::now() < until) {
            write_round();
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 300));
        }
        ASSERT_TRUE(s.daemon().send_signal(SIGKILL));
        ASSERT_TRUE(s.daemon().wait_exit(kWait).has_value());
        s.start_daemon();
    }
    ASSERT_TRUE(s.cloud().control("clear"));
    std::cerr << "torture: " << kills << " kills, " << names.size() << " segments\n";
    expect_everything_stored_and_reported(s, channels, names, kills);
}

}  // namespace
}  // namespace reliability_e2e
