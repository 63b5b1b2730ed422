// A bounded soak: a steady stream of segments of several channels while both cloud services
// fail at random (seeded) and the gateway database, a server of this test's own, goes away
// and comes back now and then; one channel appears in the database half-way. Afterwards every
// segment has been stored exactly once byte for byte, and the daemon's open descriptors,
// threads and resident memory are back where they were before the load.
//
// SEGUP_SOAK_SECONDS sets the length of the load (default 100 s, for CI); run it longer by
// hand, e.g. SEGUP_SOAK_SECONDS=3600 build/tests/e2e/e2e_tests --gtest_filter='*Soak*'.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

std::chrono::seconds soak_length() {
    const char* text = std::getenv("SEGUP_SOAK_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? std::min(seconds, 7L * 24 * 3600) : 100);
}

// The quietest reading of a few: a refresh may hold a database connection for a moment.
process_usage settled_usage(const reliability_stage& s) {
    process_usage best = s.usage();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        const process_usage u = s.usage();
        best.fds = std::min(best.fds, u.fds);
        best.threads = std::min(best.threads, u.threads);
        best.rss_kib = std::min(best.rss_kib, u.rss_kib);
        best.hwm_kib = u.hwm_kib;
    }
    return best;
}

// Fault texts for one service; "p=" and "seed=" are added by the soak.
const char* const kFaults[] = {"status=503", "status=500", "drop", "cut", "garbage"};

TEST_F(ReliabilityTest, SoakWithRandomFaultsStoresEverySegmentOnceAndLeaksNothing) {
    mariadb_test_server* server = private_server();
    ASSERT_NE(server, nullptr);
    std::vector<stage_channel> channels = {
        {"SOAK", "1", "151"}, {"SOAK", "2", "152"}, {"SOAK", "3", "153"}, {"SOAK", "4", "154"}};
    stage_channel& late = channels.back();
    late.in_table = false;
    reliability_stage& s = stage(channels, server, memory_measuring_env());
    ASSERT_TRUE(s.wait_output("the number of the result is 3\n"));
    ASSERT_TRUE(s.wait_output("up_ts_file_thread .. \n"));
    const process_usage before = settled_usage(s);

    const auto length = soak_length();
    const auto began = std::chrono::steady_clock::now();
    std::mt19937 random(7321);
    std::uniform_int_distribution<size_t> size_of(4 * 1024, 64 * 1024);
    std::vector<std::string> names;
    std::vector<int64_t> next_start(channels.size(), T0);
    auto next_fault_change = began;
    auto next_outage = began + 20s;
    auto outage_ends = began;
    bool db_down = false;
    bool late_added = false;
    int round = 0;
    while (std::chrono::steady_clock::now() - began < length) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_fault_change) {
            // Each service fails with its own kind and odds for a while; now and then neither.
            const auto pick = [&](const char* service) {
                if (random() % 4 == 0) {
                    return std::string(service) + " clear";
                }
                return std::string(service) + " " + kFaults[random() % std::size(kFaults)] +
                       ",p=0." + std::to_string(1 + random() % 4) +
                       ",seed=" + std::to_string(random() % 100000);
            };
            ASSERT_TRUE(s.cloud().control(pick("upload") + "\n" + pick("report")));
            next_fault_change = now + std::chrono::milliseconds(3000 + random() % 5000);
        }
        if (!db_down && now >= next_outage) {
            ASSERT_TRUE(server->stop());
            db_down = true;
            outage_ends = now + std::chrono::milliseconds(6000 + random() % 10000);
        } else if (db_down && now >= outage_ends) {
            ASSERT_TRUE(server->start());
            db_down = false;
            next_outage = now + std::chrono::milliseconds(15000 + random() % 15000);
        }
        if (!late_added && !db_down && now - began >= length / 2) {
            ASSERT_TRUE(s.db().insert_channels({late.row()}));
            late_added = true;
        }

        const size_t c = round++ % channels.size();
        const int64_t start = next_start[c];
        next_start[c] += 6000;
        const std::string name = segment(start, start + 6000, channels[c].device_key());
        s.write(name, size_of(random));
        names.push_back(name);
        ASSERT_TRUE(s.daemon().running()) << "the daemon ended under load";
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
    }

    ASSERT_TRUE(s.cloud().control("clear"));
    if (db_down) {
        ASSERT_TRUE(server->start());
    }
    if (!late_added) {
        ASSERT_TRUE(s.db().insert_channels({late.row()}));
    }
    ASSERT_TRUE(s.wait_gone(names, 120s)) << "the stream did not drain once the faults ended";
    EXPECT_EQ(s.expect_each_segment_kept_or_stored_once(), names.size());
    EXPECT_GT(count_of(s.output(), "mysql_real_connect "), 0u) << "no outage was seen";

    // Back to where it was, give or take allocator caches and the kept connections; each
    // transfer beyond the first may keep up to 2 MiB of its own (its thread's stack and
    // allocator caches, more of them under the sanitizers).
    const int64_t rss_slack_kib = (6 + 2 * (kDefaultTransfers - 1)) * 1024;
    process_usage after;
    const bool settled = eventually(
        [&] {
            after = s.usage();
            const int lanes = static_cast<int>(channels.size());
            return after.fds <= before.fds + cycle_fds(lanes) &&
                   after.threads <= before.threads + cycle_threads(lanes) &&
                   after.rss_kib <= before.rss_kib + rss_slack_kib;
        },
        30s);
    EXPECT_TRUE(settled) << "before: " << before << "; after: " << after;
    std::cerr << names.size() << " segments in " << length.count() << " s; before: " << before
              << "; after: " << after << "\n";
}

}  // namespace
}  // namespace reliability_e2e
