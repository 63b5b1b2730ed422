// Console lines and the JSON-lines records file.
#include "tools/localcloud/activity_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace localcloud {

std::string activity_log::open(const std::string& records_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.reset(std::fopen(records_path.c_str(), "ae"));
    if (!records_)
        return "cannot open " + records_path + ": " + std::strerror(errno);
    return std::string();
}

void activity_log::write(const std::string& line, const std::string& record_json) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key or reason could carry line breaks or terminal controls; one line stays one line.
    std::string shown = line;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (records_ && !record_json.empty()) {
        std::fprintf(records_.get(), "%s\n", record_json.c_str());
        std::fflush(records_.get());
    }
}

long long wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace localcloud
