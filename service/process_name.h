// The process name that the single-instance guard compares: the part after the last "/" of
// the first word of a /proc/<pid>/cmdline text. Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

// Size of the word buffer: a first word of this many bytes or more has no name.
constexpr size_t kProcessWordMax = 512;

// The first word is the bytes before the first blank or NUL within len bytes of cmdline.
// Returns the part of it after its last "/" (the whole word when it has none, empty when it
// ends in "/"). A first word of kProcessWordMax bytes or more, and so a command line that
// fills its buffer without a blank or NUL, gives an empty name: such a process is passed
// over rather than compared on a cut-off word.
std::string process_name_from_cmdline(const char* cmdline, size_t len);
