// Candidate test and file-name parsing for segment files. Pure functions, safe from any
// thread; called by the upload cycle.
#include "segments/segment_name.h"

#include <cstdlib>

namespace {

// strtoll on a copy, so reading can never run past the field into the next one.
int64_t read_millis(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace

bool is_segment_candidate(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find(".ts") != std::string::npos;
}

bool parse_segment_name(const std::string& name, segment_name* out) {
    const size_t p1 = name.find('_');
    if (p1 == std::string::npos) {
        return false;
    }
    const size_t p2 = name.find('_', p1 + 1);
    if (p2 == std::string::npos) {
        return false;
    }
    const size_t p3 = name.find('.');
    if (p3 == std::string::npos) {
        return false;
    }
    out->start = read_millis(name.substr(0, p1));
    out->end = read_millis(name.substr(p1 + 1, p2 - p1 - 1));
    // A dot inside the times (e.g. "1.5_2_K.ts") lies before the key, which then runs to the
    // end of the name.
    out->device_key = p3 > p2 ? name.substr(p2 + 1, p3 - p2 - 1) : name.substr(p2 + 1);
    return true;
}
