// faketime: running the daemon under Debian's libfaketime, its wall clock moved by a timestamp
// file that the test rewrites while it runs (re-read every second), its monotonic clock and
// file times left alone. Used by the end-to-end tests of a wrong clock and of the upload
// timetable. Test-only; the test's thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/daemon_process.h"

namespace faketime {

constexpr char kLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

inline bool installed() {
    return access(kLibrary, R_OK) == 0;
}

// The daemon's environment under libfaketime, its time read from stamp.
inline daemon_process::Env env(const std::string& stamp) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", kLibrary},
            {"FAKETIME_TIMESTAMP_FILE", stamp},
            {"FAKETIME_CACHE_DURATION", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"NO_FAKE_STAT", "1"},
            // AddressSanitizer wants its runtime first; libfaketime only wraps clock calls.
            {"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                 "verify_asan_link_order=0"}};
}

// The faked time from now on, in libfaketime's notation ("+0", "-1d", "@1970-01-01 00:00:00",
// "+90" for 90 seconds ahead of the real clock).
inline void set_time(const std::string& stamp, const std::string& faketime) {
    std::ofstream(stamp, std::ios::trunc) << faketime << "\n";
}

}  // namespace faketime
