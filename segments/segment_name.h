// Which entries of the recording directory are segment candidates, and what a segment file's
// name says: start and end in milliseconds and the channel's device key. Pure functions, safe
// from any thread; called by the upload cycle for every directory entry.
#pragma once

#include <cstdint>
#include <string>

// A name that does not begin with "." and contains ".ts" anywhere.
bool is_segment_candidate(const std::string& name);

struct segment_name {
    int64_t start = 0;       // first instant, milliseconds since the Unix epoch
    int64_t end = 0;         // last instant
    std::string device_key;  // the channel's device key
};

// Splits "start_end_key.ext" at its first two underscores and its first dot. Start and end are
// read as strtol reads them (leading blanks and a sign accepted, reading stops at the first
// non-digit, no digits read as 0, out-of-range values saturate); nothing else is checked.
// False when the name lacks two underscores or a dot.
bool parse_segment_name(const std::string& name, segment_name* out);
