// How often a text shows in another, overlapping matches included: the tests count the
// daemon's output lines with it. Header-only; any thread.
#pragma once

#include <string>

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}
