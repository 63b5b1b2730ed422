// Counting and waiting helpers of the runtime tests, which watch a private copy of the daemon
// from outside: how often a line shows in its output, and polls with a deadline for a line's
// n-th time or for a file beside it. Test-only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/support/count_of.h"
#include "tests/support/daemon_process.h"
#include "tests/support/poll_until.h"

namespace runtime_e2e {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;  // generous: sanitizer builds on a busy machine

// Polls the daemon's output until text shows n times; false at the deadline or once the
// daemon has ended without it.
inline bool wait_for_count(daemon_process& d, const std::string& text, size_t n,
                           std::chrono::milliseconds timeout = kStartTimeout) {
    poll_until([&] { return count_of(d.output(), text) >= n || !d.running(); }, timeout);
    return count_of(d.output(), text) >= n;
}

// Polls until a directory entry of that name exists (a link counts, even a dangling one) or
// the deadline passes.
inline bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
    struct stat st {};
    return poll_until([&] { return lstat(path.c_str(), &st) == 0; }, timeout);
}

}  // namespace runtime_e2e
