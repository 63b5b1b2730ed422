// The crash points' setting, read once, and the count of visits to the named step.
#include "common/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/whole_number.h"

namespace {

// Parses "<step>[:<n>]"; false when malformed (no crash point then).
bool parse_crash_at(const char* text, char* step, uint64_t step_size, uint64_t* nth) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    const char* colon = std::strchr(text, ':');
    const size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    // The extra 1 is for the terminating NUL, so a 32-byte step buffer takes names of up to 31
    // characters.
    if (length == 0 || length + 1 > step_size) {
        return false;
    }
    *nth = 1;
    if (colon != nullptr) {
        int64_t n = 0;
        // A bad count rejects the whole setting instead of falling back to 1; "after-upload:3"
        // gives the step "after-upload" and 3.
        if (!parse_whole_number(colon + 1, &n) || n < 1) {
            return false;
        }
        *nth = static_cast<uint64_t>(n);
    }
    std::memcpy(step, text, length);
    step[length] = '\0';
    return true;
}

struct crash_setting {
    bool armed = false;
    char step[32] = {};
    uint64_t nth = 1;
};

const crash_setting& setting() {
    // Initialised once even when threads race here; later changes to the environment have no
    // effect.
    static const crash_setting s = [] {
        crash_setting c;
        c.armed = parse_crash_at(std::getenv(kCrashAtEnv), c.step, sizeof c.step, &c.nth);
        return c;
    }();
    return s;
}

// One counter is enough, because only visits to the named step reach it.
std::atomic<uint64_t> g_visits{0};

bool names_step(const crash_setting& s, const char* step) {
    return s.armed && std::strcmp(s.step, step) == 0;
}

}  // namespace

bool crash_point_reached(const char* step) {
    const crash_setting& s = setting();
    // The name test must come first, or other steps would be counted. fetch_add returns the old
    // value, so adding 1 numbers this visit, and equality lets a single thread through.
    return names_step(s, step) && g_visits.fetch_add(1) + 1 == s.nth;
}

void crash_now() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached
}

void crash_point(const char* step) {
    if (crash_point_reached(step)) {
        crash_now();
    }
}
