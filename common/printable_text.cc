// printable_text: escapes control bytes so one name or answer always prints as one line.
#include "common/printable_text.h"

// Copies the text byte by byte, replacing control bytes and the backslash with escapes; empty text
// gives an empty result.
std::string printable_text(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed: 0xC3 would then be negative, pass the test below 0x20 and
        // get UTF-8 text escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    // High half first: 0x1b gives 1, then 11, so "\x1b".
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    return out;
}
