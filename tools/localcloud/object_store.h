// The object store's disk side: decides whether an object key can live inside the store
// directory and writes objects there atomically (a reader sees the old object or the whole new
// one, never a part). Called by the upload service from its connection threads; safe from any
// thread.
#pragma once

#include <string>

namespace localcloud {

// Empty when `key` is acceptable, else why not: keys must be relative, hold no empty, "." or ".."
// segment, no NUL, no segment over 255 bytes, stay within 1023 bytes, and not use the tool's own
// reserved names (segments beginning ".localcloud").
std::string object_key_fault(const std::string& key);

// Names under the store directory the tool keeps for itself.
inline constexpr const char* kReservedPrefix = ".localcloud";

class object_store {
  public:
    explicit object_store(std::string directory) : directory_(std::move(directory)) {}

    // Writes `bytes` under `key` (already checked with object_key_fault), creating the folders of
    // the key. Empty on success, else an error text naming the failed step.
    std::string put(const std::string& key, const std::string& bytes) const;

    std::string path_of(const std::string& key) const { return directory_ + "/" + key; }
    const std::string& directory() const { return directory_; }

  private:
    std::string directory_;
};

}  // namespace localcloud
