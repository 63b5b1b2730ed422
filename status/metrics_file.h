// The metrics file: where it lives, and its once-a-second rewrite. The daemon makes one
// metrics_file when STATUS METRICS_FILE is set and calls tick() from a one-second timer
// (one thread at a time).
#pragma once

#include <cstdint>
#include <string>

// The file's full path: setting itself when absolute, otherwise taken from exe_dir (the
// executable's directory, trailing "/" included).
std::string metrics_file_path(const std::string& exe_dir, const std::string& setting);

// Replaces the file at path with content: written to path + ".tmp" beside it, then renamed
// over it, so a reader sees the old or the new text, never a part. Mode 0644 whatever the
// umask: the collector runs as another user and the file holds nothing secret. False with
// *error set (the failing call and errno text) when a step fails; the old file then stays.
bool replace_file(const std::string& path, const std::string& content, std::string* error);

class metrics_file {
  public:
    metrics_file(std::string path, std::string version, std::string build);

    // Writes the file when something changed since the last write (or it was never
    // written, or a segment waits so that its age moves). A failure prints one line, and
    // again only after a success.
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
