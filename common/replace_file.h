// replace_file: puts new content in place of a file so that a reader sees the old or the new
// text, never a part, and removes such a file. The report journal and the metrics file use it;
// they live in directories that another account's group may write, so nothing found at the
// names it uses is ever opened, followed or kept: a link, FIFO, directory or another name of
// someone's file there is removed first, the new file is created exclusively (a name that
// cannot be cleared gives way to a fresh unique name beside it), and only the file just made is
// renamed into place. No call here can block on what was planted. Any thread; one caller per
// path at a time.
#pragma once

#include <sys/types.h>

#include <string>

// Whether a change must survive a power cut (file and directory flushed) or only be atomic.
enum class flush_to_disk { no, yes };

// Replaces the file at path with content and mode (whatever the umask), through a new file
// beside it. Empty when done; otherwise "<call> <path>: <reason>" for the step that failed,
// and the old file stays as it was.
std::string replace_file(const std::string& path, const std::string& content, mode_t mode,
                         flush_to_disk flush);

// Removes the file at path (nothing there is no error). Empty, or "<call> <path>: <reason>".
std::string remove_replaced_file(const std::string& path, flush_to_disk flush);
