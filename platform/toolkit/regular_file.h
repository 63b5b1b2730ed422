// openRegularFile: opens the log file and the media kit's file beside the executable. Only a
// regular file is opened: a symbolic link in its place is not followed (the daemon may run as
// root, and a link would let anyone who can write the directory aim its writes elsewhere), and
// a FIFO or device is refused without blocking. Safe from any thread.
#pragma once

#include <cstdio>
#include <string>

#include "common/c_handle.h"

namespace toolkit {

// Closed with fclose when dropped, verdict unread: a writer that must know whether its bytes
// reached the file releases it and closes by hand (writeWholeFile in the media kit's config).
using FilePtr = c_handle<FILE, fclose>;

// mode is "r" (read), "a" (append, created when missing) or "w" (truncate, created when
// missing); new files get 0666 less the umask, as with fopen. Null, with errno set, when path
// is a symbolic link or not a regular file, or cannot be opened.
FilePtr openRegularFile(const std::string& path, const char* mode);

}  // namespace toolkit
