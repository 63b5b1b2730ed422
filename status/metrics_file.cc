// The metrics file's path rule, its atomic replacement, and the decision when to write.
#include "status/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "status/metrics.h"
#include "status/metrics_text.h"

namespace {

std::string call_failed(const char* call, const std::string& path, int err) {
    return std::string(call) + " " + path + ": " + errno_text(err);
}

}  // namespace

std::string metrics_file_path(const std::string& exe_dir, const std::string& setting) {
    if (!setting.empty() && setting[0] == '/')
        return setting;
    return exe_dir + setting;
}

bool replace_file(const std::string& path, const std::string& content, std::string* error) {
    const std::string aside = path + ".tmp";
    // No link is followed: the name aside is ours alone. No fsync: a reader needs the rename
    // to be atomic, not durable, and a lost file is written again within a second.
    unique_fd fd(
        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) {
        *error = call_failed("open", aside, errno);
        return false;
    }
    if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), content)) {
        *error = call_failed("write", aside, errno);
        ::unlink(aside.c_str());
        return false;
    }
    if (fd.close_now() != 0) {
        *error = call_failed("close", aside, errno);
        ::unlink(aside.c_str());
        return false;
    }
    if (::rename(aside.c_str(), path.c_str()) != 0) {
        *error = call_failed("rename", aside, errno);
        ::unlink(aside.c_str());
        return false;
    }
    return true;
}

metrics_file::metrics_file(std::string path, std::string version, std::string build)
    : path_(std::move(path)), version_(std::move(version)), build_(std::move(build)) {}

void metrics_file::tick() {
    tick_at(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
}

void metrics_file::tick_at(int64_t now_ms) {
    const metrics_snapshot s = metrics_read();
    const bool age_moves = s.backlog_files > 0;
    if (written_ && s.generation == written_generation_ && !age_moves)
        return;
    std::string error;
    if (!replace_file(path_, render_metrics(s, now_ms, version_, build_), &error)) {
        if (!failing_) {
            printf("cannot write the metrics file: %s\n", error.c_str());
            fflush(stdout);
        }
        failing_ = true;
        return;
    }
    failing_ = false;
    written_ = true;
    written_generation_ = s.generation;
}
