// file_owner: what the daemon asks of a file it reads for state or settings, or of its state
// directory, before it trusts it: whose it is, with which mode, and its whole content read
// with a cap. Used by the settings file, the credentials, the report journal, the state
// directory and --check; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The account's name, or "uid <n>" when it has none.
std::string account_name(uid_t uid);

// A mode as four octal digits, "0644".
std::string mode_text(mode_t mode);

// True when owner is this process's effective account or root: nobody else's file is trusted.
bool trusted_owner(uid_t owner);

// What reading a whole descriptor came to.
enum class read_capped_result { read, too_large, failed };

// Reads fd to its end into *text, at most cap bytes (more gives too_large); failed leaves the
// cause in errno.
read_capped_result read_capped(int fd, size_t cap, std::string* text);
