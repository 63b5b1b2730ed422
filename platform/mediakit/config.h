// mediakit::loadIniConfig: loads the media kit's configuration file into the process-wide
// store, or writes the store to that file when it cannot be read. Called by the daemon at
// start-up (main thread) and on every SIGHUP (its signal thread); calls never run at once.
#pragma once

namespace mediakit {

// Announced on toolkit::NoticeCenter after every successful load.
extern const char kBroadcastReloadConfig[];

// path null or empty: the executable's full path + ".ini". True after the file was loaded;
// false after it was written instead (or could not be written either). Never throws.
bool loadIniConfig(const char* ini_path = nullptr);

}  // namespace mediakit
