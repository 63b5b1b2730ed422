// CDeviceinfoManager: the process-wide registry of channels, keyed by device key. Written by
// the database refresh, read by the upload cycle; safe from any thread. Entries are added and
// replaced whole, never removed.
#pragma once

#include <map>
#include <string>

#include "common/annotated_mutex.h"
#include "registry/deviceinfo.h"

class CDeviceinfoManager {
  public:
    // The single instance, created on first use (thread-safe) and never destroyed.
    static CDeviceinfoManager* getInstance();

    // Stores a copy of info under key, replacing any earlier record whole.
    void insertorupdate(const std::string& key, const deviceinfo& info) EXCLUDES(mutex_);

    // A copy of the record under key, or five empty strings when the key is unknown.
    deviceinfo getdeviceinfo(const std::string& key) EXCLUDES(mutex_);

    // The number of channels held.
    size_t size() EXCLUDES(mutex_);

  private:
    CDeviceinfoManager() = default;

    static CDeviceinfoManager* _instance;

    // State below is protected by mutex_; held for one lookup or one upsert only.
    std::map<std::string, deviceinfo> devices_ GUARDED_BY(mutex_);
    annotated_mutex mutex_;
};
