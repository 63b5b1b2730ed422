// Writes a whole buffer to a descriptor, through short writes and interruptions. Used by the
// files the daemon replaces whole (the report journal, the metrics file).
#pragma once

#include <string>

// True when every byte was written; otherwise errno tells why.
bool write_all(int fd, const std::string& bytes);
