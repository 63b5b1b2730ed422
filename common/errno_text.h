// The system's text for an errno value, for the daemon's one-line error reports. Safe from
// any thread (no shared buffer, unlike strerror).
#pragma once

#include <string>

std::string errno_text(int err);
