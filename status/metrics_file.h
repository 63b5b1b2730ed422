// The metrics file: where it lives, and its once-a-second rewrite. The daemon makes one
// metrics_file when STATUS METRICS_FILE is set and calls tick() once a second from the
// metrics writer's own thread (metrics_writer.h), so that the file can never hold up other work.
#pragma once

#include <cstdint>
#include <string>

// The file's full path: setting itself when absolute, otherwise taken from exe_dir (the
// executable's directory, trailing "/" included).
std::string metrics_file_path(const std::string& exe_dir, const std::string& setting);

class metrics_file {
  public:
    metrics_file(std::string path, std::string version, std::string build);

    // Asks the sampler (metrics_set_sampler) for the gauges that follow the clock, then writes
    // the file when something changed since the last write (or it was never written, or a
    // segment waits so that its age moves). A failure prints one line, and again only after a
    // success.
    void tick();
    // The same decision for a given time; tick() passes the wall clock. Tests call it.
    void tick_at(int64_t now_ms);

    const std::string& path() const { return path_; }

  private:
    const std::string path_;
    const std::string version_;
    const std::string build_;
    bool written_ = false;
    bool failing_ = false;
    uint64_t written_generation_ = 0;
};
