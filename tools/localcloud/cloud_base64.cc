// Base64 encoder and strict decoder for both alphabets.
#include "tools/localcloud/cloud_base64.h"

namespace localcloud {
namespace {

// The alphabets differ only at positions 62 and 63. Encoder and decoder share these tables, so
// they cannot drift apart.
const char* table_for(base64_alphabet alphabet) {
    return alphabet == base64_alphabet::kStandard
               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Answers the character's six-bit value, or -1 if it is not in the alphabet; '=' is in neither
// table.
int value_of(char c, base64_alphabet alphabet) {
    const char* table = table_for(alphabet);
    for (int i = 0; i < 64; ++i) {
        if (table[i] == c)
            return i;
    }
    return -1;
}

}  // namespace

std::string base64_encode(const std::string& bytes, base64_alphabet alphabet) {
    const char* table = table_for(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make 24 bits, cut into four six-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46, or "TWFu". The unsigned char casts stop bytes above 0x7F from sign-extending over
    // their neighbours.
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    size_t rest = bytes.size() - i;
    // The missing low bits are zero: "M" gives 19 and 16, so "TQ==", and "Ma" gives "TWE=".
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(const std::string& text, base64_alphabet alphabet) {
    std::string body = text;
    size_t pad = 0;
    // Strips two '=' at most; a third stays in body and is refused by value_of.
    while (!body.empty() && body.back() == '=' && pad < 2) {
        body.pop_back();
        ++pad;
    }
    if (pad > 0 && text.size() % 4 != 0)
        return std::nullopt;
    // One character left over carries only six bits, too few for a byte.
    if (body.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = value_of(c, alphabet);
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // At most 12 bits are ever pending, so older bits may fall off the top of acc harmlessly.
        // For "TQ", acc is 1232: the shift by 4 yields 77, 'M', and the four leftover bits are
        // zero. "TR" leaves 1 and is refused.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, or two different texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

}  // namespace localcloud
