// bench_journal_cost: what the report journal costs. Times the load of journals of 20,000,
// 40,000 and 80,000 due reports, and counts the flushes and bytes written to book 5,000 stored
// segments of 8 channels the way the upload cycle does (each booking appended and made
// durable before its file goes), with a healthy device API (each report accepted at once) and
// with one that is down (every report parked, then all accepted once it is back). The counts
// come from the journal's own metrics counters. Prints Markdown tables. Run by bench/run.sh
// --journal, or alone: bench_journal_cost [work dir].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/report_journal.h"
#include "status/metrics.h"

namespace {

std::vector<parked_report> entries_of(size_t n) {
    std::vector<parked_report> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(parked_report{i + 1, "GW" + std::to_string(100000 + i % 500),
                                    1700000000000 + static_cast<int64_t>(i) * 60000, 600000});
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

double load_seconds(const std::string& path) {
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        journal_log log;
        report_journal j(path, &log);
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<std::string> problems = j.load();
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!problems.empty() || j.size() == 0)
            std::fprintf(stderr, "load problem: %s\n",
                         problems.empty() ? "empty" : problems[0].c_str());
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

struct write_cost {
    uint64_t flushes = 0;
    uint64_t bytes = 0;
};

// Books files segments of 8 channels (one-minute segments, sessions of ten), each made durable
// at once; a healthy device API accepts each report right after its booking, a down one
// accepts them all at the end.
write_cost booking_cost(const std::string& path, size_t files, bool healthy) {
    ::unlink(path.c_str());
    journal_log log;
    report_journal j(path, &log);
    j.load();
    metrics_reset_for_test();
    std::vector<parked_report> due;
    for (size_t i = 0; i < files; ++i) {
        const std::string key = "GW" + std::to_string(100000 + i % 8);
        const int64_t n = static_cast<int64_t>(i / 8);
        const int64_t start = 1700000000000 + (n / 10) * 600000;
        const tssegmentinfo session{start, start + 60000, (n % 10 + 1) * 60000};
        std::string problem;
        const uint64_t ticket = j.booked(key, session, start + (n % 10) * 60000,
                                         start + (n % 10 + 1) * 60000, &problem);
        if (ticket != 0)
            log.make_durable(ticket);
        if (healthy) {
            j.accepted(key, session.start, session.duration);
        } else {
            j.park(key, session.start, session.duration);
        }
    }
    for (const parked_report& r : j.entries())
        j.accepted(r.device_key, r.session_start, r.session_duration);
    log.flush_all();
    const metrics_snapshot s = metrics_read();
    return write_cost{s.journal_flushes, s.journal_bytes};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::string path = dir + "/bench.reports";
    std::printf("| journal entries | file bytes | load s (median of 3) |\n|---|---|---|\n");
    for (const size_t n : {20000u, 40000u, 80000u}) {
        const std::string text = journal_text(entries_of(n));
        write_file(path, text);
        std::printf("| %zu | %zu | %.3f |\n", n, text.size(), load_seconds(path));
    }
    constexpr size_t kFiles = 5000;
    std::printf(
        "\n| %zu stored segments of 8 channels | flushes | per file | bytes written | per file |\n"
        "|---|---|---|---|---|\n",
        kFiles);
    for (const bool healthy : {true, false}) {
        const write_cost c = booking_cost(path, kFiles, healthy);
        std::printf(
            "| %s | %llu | %.3f | %llu | %.1f |\n",
            healthy ? "device API healthy" : "device API down, then drained",
            static_cast<unsigned long long>(c.flushes), static_cast<double>(c.flushes) / kFiles,
            static_cast<unsigned long long>(c.bytes), static_cast<double>(c.bytes) / kFiles);
    }
    ::unlink(path.c_str());
    return 0;
}
