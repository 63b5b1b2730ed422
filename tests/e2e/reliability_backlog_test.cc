// A backlog of 2,000 segment files, as a recorder leaves behind after the uploads were down:
// the daemon drains it completely, storing each file once, and its peak resident memory stays
// bounded by the largest file plus a small constant however many files wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

constexpr int kFiles = 2000;
constexpr int64_t kSlackKib = 24 * 1024;

TEST_F(ReliabilityTest, BacklogOfTwoThousandFilesDrainsInBoundedMemory) {
    std::vector<stage_channel> channels = {
        {"BL", "1", "141"}, {"BL", "2", "142"}, {"BL", "3", "143"}, {"BL", "4", "144"}};
    reliability_stage& s = stage(channels, nullptr, memory_measuring_env());
    ASSERT_TRUE(s.wait_output("up_ts_file_thread .. \n"));
    const process_usage idle = s.usage();

    // The backlog appears at once: written under hidden names, then renamed into place.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> size_of(4 * 1024, 16 * 1024);
    std::vector<std::string> names;
    size_t largest = 0;
    for (int i = 0; i < kFiles; ++i) {
        const stage_channel& c = channels[i % channels.size()];
        const int64_t start = T0 + (i / static_cast<int>(channels.size())) * 2000;
        const std::string name = segment(start, start + 2000, c.device_key());
        const size_t size = size_of(random);
        largest = std::max(largest, size);
        s.daemon().write_file(".backlog-" + std::to_string(i), ts_payload(name, size));
        names.push_back(name);
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string hidden = s.daemon().file(".backlog-" + std::to_string(i));
        s.adopt(names[i], *read_whole(hidden));
        ASSERT_EQ(std::rename(hidden.c_str(), s.daemon().file(names[i]).c_str()), 0);
    }

    ASSERT_TRUE(s.wait_gone(names, 300s)) << s.usage();
    size_t reports = 0;
    ASSERT_TRUE(eventually([&] {
        reports = s.cloud().records("report").size();
        return reports >= static_cast<size_t>(kFiles);
    }));
    EXPECT_EQ(reports, static_cast<size_t>(kFiles)) << "one report per file, none refused";
    EXPECT_EQ(count_of(s.output(), "upload ts ret:0 "), static_cast<size_t>(kFiles));

    const process_usage end = s.usage();
    // Under AddressSanitizer the process starts far larger (shadow memory, allocator caches),
    // so the bound is taken from where it stood before the backlog.
    const int64_t base_kib = kAddressSanitizer ? idle.rss_kib : 0;
    EXPECT_LE(end.hwm_kib, base_kib + static_cast<int64_t>(largest / 1024) + 1 + kSlackKib)
        << "idle: " << idle << "; after the backlog: " << end;
    const int lanes = static_cast<int>(channels.size());
    EXPECT_LE(end.fds, idle.fds + cycle_fds(lanes))
        << "idle: " << idle << "; after the backlog: " << end;
    EXPECT_LE(end.threads, idle.threads + cycle_threads(lanes));
    std::cerr << "backlog of " << kFiles << " files drained; idle: " << idle << "; after: " << end
              << "\n";
}

}  // namespace
}  // namespace reliability_e2e
