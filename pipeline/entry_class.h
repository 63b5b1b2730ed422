// What the upload cycle makes of one directory entry: the one answer that both the upload
// pass and the backlog count of the metrics file take, so that they never disagree. The
// upload cycle's classify() fills it; upload timer thread only.
#pragma once

#include <cstdint>
#include <string>

#include "registry/deviceinfo.h"
#include "segments/segment_name.h"

enum class entry_kind {
    not_candidate,        // hidden, or no ".ts" in the name: not a segment file at all
    bad_name,             // times or key unreadable
    unknown_channel,      // no such device key in the registry
    no_substream,         // the channel has no sub-stream URL
    not_regular_file,     // a link, FIFO, socket, device or directory named like a segment
    still_being_written,  // inside its quiet time, or open for writing elsewhere
    object_key_too_long,  // its object key would not fit; it stays where it is
    ready,                // to be uploaded (as far as the depth asked could tell)
};

// How far classify() looks: the name and the registry only (no system call), the file's
// metadata too (one lstat; for counting), or everything the upload decides on (the metadata
// and a lease taken for an instant, and the registry asked afresh).
enum class classify_depth { name, metadata, upload };

struct entry_class {
    entry_kind kind = entry_kind::not_candidate;
    segment_name seg;    // parsed name, from bad_name on
    deviceinfo info;     // the channel's record, from no_substream on
    uint64_t bytes = 0;  // the file's size, known at depth metadata and upload
};

// The words of a passed-over file's line ("name does not parse", ...); empty for
// not_candidate and ready.
const char* entry_kind_text(entry_kind kind);
// Its label in the metrics file ("bad_name", ...); empty for not_candidate and ready.
const char* entry_kind_metric(entry_kind kind);
