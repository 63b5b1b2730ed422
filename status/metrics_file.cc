// The metrics file's path rule and the decision when to write. The metrics writer's thread.
#include "status/metrics_file.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "common/progress_line.h"
#include "common/replace_file.h"
#include "status/metrics.h"
#include "status/metrics_text.h"

std::string metrics_file_path(const std::string& exe_dir, const std::string& setting) {
    if (!setting.empty() && setting[0] == '/')
        return setting;
    return exe_dir + setting;
}

metrics_file::metrics_file(std::string path, std::string version, std::string build)
    : path_(std::move(path)), version_(std::move(version)), build_(std::move(build)) {}

void metrics_file::tick() {
    tick_at(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
}

void metrics_file::tick_at(int64_t now_ms) {
    metrics_sample();
    const metrics_snapshot s = metrics_read();
    const bool age_moves = s.backlog_files > 0;
    if (written_ && s.generation == written_generation_ && !age_moves)
        return;
    // Mode 0644 whatever the umask: the collector runs as another user and the file holds
    // nothing secret. No flush to disk: a reader needs the rename to be atomic, not durable,
    // and a lost file is written again within a second.
    const std::string error =
        replace_file(path_, render_metrics(s, now_ms, version_, build_), 0644, flush_to_disk::no);
    if (!error.empty()) {
        if (!failing_) {
            progress_line("cannot write the metrics file: %s\n", error.c_str());
        }
        failing_ = true;
        return;
    }
    failing_ = false;
    written_ = true;
    written_generation_ = s.generation;
}
