// Why the upload cycle passes over a segment file of a known channel instead of uploading it:
// not a regular file (a symbolic link, FIFO, socket, device or directory named like a
// segment), or still being written. Called by the upload pass for each such file, on its
// thread; reads only the file's metadata, never its content.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

enum class segment_skip {
    none,                 // upload it
    not_regular_file,     // never uploaded while it is what it is
    still_being_written,  // modified within the quiet time, or open for writing elsewhere
};

// The reason to pass over the file at path now, or none. A file that cannot be examined (gone
// meanwhile, say) gives none: the upload then fails on it and says why. quiet_seconds is the
// time since its last modification that a file must have (0: no such rule). Whether another
// process has the file open for writing is asked by taking a read lease for an instant, which
// the system refuses while the file is open for writing anywhere; where leases cannot be had
// (not the file's owner and no CAP_LEASE, a file system without leases) that is not known.
segment_skip why_segment_skipped(const std::string& path, int quiet_seconds);

// A modification time more than quiet_seconds + 60 s ahead of the clock (a clock stepped
// back, a recorder with a wrong clock) is no sign of a writer: such a file is taken as
// finished, the lease check alone guarding it, and the first check of it prints
// "modification time in the future, taken as finished: <name>".
bool modified_in_future(const struct stat& st, int quiet_seconds, int64_t now_seconds);

// The part of the above that the file's lstat alone answers (no lease is taken): for passes
// that only count the files they do not take up.
segment_skip why_segment_skipped_by_metadata(const struct stat& st, int quiet_seconds);

// The line's wording for a reason: "not a regular file, left alone" or "still being written,
// left for a later pass"; empty for none.
const char* segment_skip_text(segment_skip reason);

// The reason's label in the metrics file ("not_regular_file", "still_being_written"); empty
// for none.
const char* segment_skip_metric(segment_skip reason);
