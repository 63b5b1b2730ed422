// Counting and waiting helpers of the runtime tests, which watch a private copy of the daemon
// from outside: how often a line shows in its output, and polls with a deadline for a line's
// n-th time or for a file beside it. Test-only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/daemon_process.h"

namespace runtime_e2e {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;  // generous: sanitizer builds on a busy machine

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Polls the daemon's output until text shows n times; false at the deadline or once the
// daemon has ended without it.
inline bool wait_for_count(DaemonProcess& d, const std::string& text, size_t n,
                           std::chrono::milliseconds timeout = kStartTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_of(d.output(), text) < n) {
        if (std::chrono::steady_clock::now() >= deadline || !d.running())
            return count_of(d.output(), text) >= n;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Polls until a directory entry of that name exists (a link counts, even a dangling one) or
// the deadline passes.
inline bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    struct stat st {};
    while (lstat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace runtime_e2e
