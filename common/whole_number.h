// Reading a whole number written as plain decimal digits: the settings, the report pause of
// the end-to-end tests and the report journal's fields all take their numbers this way, so a
// sign, a blank, a unit or a fraction is refused in one place. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

// True when text is one or more ASCII digits and nothing else, with a value that fits in
// int64_t; the value then goes to *out. Leading zeros are allowed. *out is untouched on false.
bool parse_whole_number(std::string_view text, int64_t* out);
