// The disk guard (UPLOAD KEEP_FREE_MB, off at 0): when the recording directory's file system
// has less free space than the limit, the oldest waiting segments (by the start time in their
// names) are deleted unsent, one line each, until the limit is met again, so that during a
// long outage the recorder keeps recording the newest video instead of stopping on a full
// disk. Called at every tick of the upload timer, on its thread, while the transfers run: a
// file is deleted only after the caller's claim on it succeeded (the upload cycle refuses the
// files under way), and released after. Its own state belongs to the timer's thread. Only the
// free space is asked while it is above the limit; the directory is listed only when it is
// below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Who else may be using a file of the directory: claim(name) answers false while the file is
// in use (and then it is left alone); a true answer holds others off until release(name).
struct file_claims {
    std::function<bool(const std::string& name)> claim;
    std::function<void(const std::string& name)> release;
};

// With the settings in force (live_settings.h): KEEP_FREE_MB (MiB; 0 does nothing) and
// QUIET_SECONDS. dir ends in "/".
void keep_disk_free(const std::string& dir, const file_claims& claims);

// The same with the limit in bytes and the quiet time given. Only names of the strict segment
// form start "_" end "_" device key ".ts" (digits for start and end, no "." in the key) that
// are regular files, not still being written (quiet time, or open for writing as far as a
// read lease tells) are deleted; nothing else in the directory is ever touched. Answers the
// number of files deleted. claims, when given, is asked before each deletion.
size_t keep_disk_free(const std::string& dir, uint64_t keep_free_bytes, int quiet_seconds,
                      const file_claims* claims = nullptr);

// The strict segment form above; start is read from the name.
bool is_evictable_segment_name(const std::string& name, int64_t* start);
