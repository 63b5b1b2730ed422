// mediakit::ConfigStore: the media kit's key-value configuration, full keys ("http.charSet")
// mapped to text values in byte order, with the parser and writer of its INI file.
// ConfigStore::global() is the process-wide store, holding the 34 defaults from process load.
// Every method is safe from any thread; each call locks the store once.
#pragma once

#include <map>
#include <string>

#include "common/annotated_mutex.h"

namespace mediakit {

class ConfigStore {
  public:
    using Map = std::map<std::string, std::string>;

    static ConfigStore& global();

    void set(const std::string& full_key, const std::string& value) EXCLUDES(mutex_);
    // The value of full_key, or "" when absent.
    std::string get(const std::string& full_key) const EXCLUDES(mutex_);
    Map snapshot() const EXCLUDES(mutex_);

    // Merges INI text into the store: entries overwrite or add keys; nothing is removed.
    void parse(const std::string& text) EXCLUDES(mutex_);

    // The whole store as the INI file's text, CR LF line ends, header and footer included.
    std::string dump() const EXCLUDES(mutex_);

  private:
    mutable annotated_mutex mutex_;
    Map map_ GUARDED_BY(mutex_);
};

// Fills store with the media kit's defaults; paths are built on exe_dir (ending in "/").
void loadConfigDefaults(ConfigStore& store, const std::string& exe_dir);

}  // namespace mediakit
