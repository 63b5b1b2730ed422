// bench_scan_pass: times ticks of the upload cycle, each with a full listing, over the
// directory it is copied into.
// Nothing is registered, so every segment name belongs to an unknown channel and no upload
// happens: a pass costs only the listing, the name checks and the look-ups. The cycle's own
// progress lines go to standard output as in the daemon; the timing line goes to standard
// error: passes, median, mean and largest milliseconds per pass. Benchmark use only.
//
//   bench_scan_pass PASSES
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pipeline/upload_cycle.h"
#include "platform/toolkit/exe_path.h"

int main(int argc, char** argv) {
    int passes = argc > 1 ? std::atoi(argv[1]) : 20;
    if (passes < 1 || passes > 100000) {
        std::fprintf(stderr, "usage: %s PASSES (1 to 100000)\n", argv[0]);
        return 2;
    }
    // The settings' defaults, the directory of the copy; no journal is written (nothing is sent).
    // Every tick lists the whole directory, as a tick does without the directory's events.
    upload_cycle_config config =
        upload_cycle_config_from_settings(toolkit::exeDir(), toolkit::exeFullPath() + ".reports");
    config.watch_events = false;
    config.listing_interval = std::chrono::milliseconds(0);
    upload_cycle cycle(std::move(config));
    up_ts_file_thread(cycle);  // the directory and the code are warm before timing
    std::vector<double> ms;
    for (int i = 0; i < passes; ++i) {
        auto start = std::chrono::steady_clock::now();
        up_ts_file_thread(cycle);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    double sum = 0;
    for (double m : ms)
        sum += m;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::fprintf(stderr, "passes=%d median_ms=%.3f mean_ms=%.3f max_ms=%.3f\n", passes,
                 sorted[sorted.size() / 2], sum / passes, sorted.back());
    return 0;
}
