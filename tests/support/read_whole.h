// Reads a whole file, bytes as they are, for tests that check what the daemon or a tool
// wrote. Any thread.
#pragma once

#include <optional>
#include <string>

// The file's content; nothing when it cannot be opened.
std::optional<std::string> read_whole(const std::string& path);
