// Plain decimal digits to a number, refusing anything that would overflow.
#include "common/whole_number.h"

// Builds the value digit by digit in a local, so *out changes only after the last digit has
// passed; whole_number_within adds the null and range checks.
bool parse_whole_number(std::string_view text, int64_t* out) {
    if (text.empty()) {
        return false;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // 9223372036854775808 passes the multiplication and is refused when its last 8 is added.
        if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
            __builtin_add_overflow(value, int64_t{c - '0'}, &value)) {
            return false;
        }
    }
    *out = value;
    return true;
}

int64_t whole_number_within(const char* text, int64_t lo, int64_t hi, int64_t otherwise) {
    int64_t v = 0;
    if (text == nullptr || !parse_whole_number(text, &v) || v < lo || v > hi) {
        return otherwise;
    }
    return v;
}
