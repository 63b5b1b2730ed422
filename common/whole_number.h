// Reading a whole number written as plain decimal digits: the settings, the end-to-end tests'
// environment variables (report pause, wait divisor, listing pause) and the report journal's
// fields all take their numbers this way, so a sign, a blank, a unit or a fraction is refused
// in one place. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

// True when text is one or more ASCII digits and nothing else, with a value that fits in
// int64_t; the value then goes to *out. Leading zeros are allowed. *out is untouched on false.
bool parse_whole_number(std::string_view text, int64_t* out);

// The whole number text holds when it is one from lo to hi, else otherwise (also for null).
int64_t whole_number_within(const char* text, int64_t lo, int64_t hi, int64_t otherwise);
