// bench_journal_cost: what the report journal costs as it grows. Times the load of journals of
// 20,000, 40,000 and 80,000 entries, and counts the bytes written (the process's write
// counter, /proc/self/io wchar) to drain 5,000 parked reports the way the report keeper does:
// every accepted report changes the journal in memory and the file is written once per upload
// pass, and an entry whose very report went through leaves the file once a quarter of it has
// gone. Drains in 1 pass (a healthy device API takes them all), in 10 and 100 passes (a device
// API that fails now and then) and in one pass per report. Prints a
// Markdown table. Run by bench/run.sh --journal, or alone: bench_journal_cost [work dir].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/report_journal.h"

namespace {

uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return 0;
}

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
        report_journal j(path);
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

// Bytes written while draining the journal at path in `passes` passes (0: a rewrite per
// report).
uint64_t drain_bytes(const std::string& path, const std::string& text, size_t passes) {
    write_file(path, text);
    report_journal j(path);
    j.load();
    const std::vector<parked_report> all = j.entries();
    const size_t per_pass = passes == 0 ? 1 : (all.size() + passes - 1) / passes;
    const uint64_t before = written_bytes();
    size_t in_pass = 0;
    for (const parked_report& r : all) {
        j.accepted(r.device_key, r.session_start, r.session_duration);
        if (++in_pass == per_pass) {
            j.save_if_dirty();
            in_pass = 0;
        }
    }
    j.save_if_dirty();
    return written_bytes() - before;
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
    const std::string text = journal_text(entries_of(5000));
    std::printf(
        "\n| drain of 5,000 parked reports (file %zu bytes) | bytes written | x file |\n"
        "|---|---|---|\n",
        text.size());
    struct drain {
        const char* what;
        size_t passes;
    };
    for (const drain d :
         {drain{"all accepted in 1 pass", 1}, drain{"in 10 passes", 10},
          drain{"in 100 passes", 100}, drain{"one pass per report (5,000 passes)", 0}}) {
        const uint64_t bytes = drain_bytes(path, text, d.passes);
        std::printf("| %s | %llu | %.1f |\n", d.what, static_cast<unsigned long long>(bytes),
                    static_cast<double>(bytes) / static_cast<double>(text.size()));
    }
    ::unlink(path.c_str());
    return 0;
}
