// Padded standard base64 and the session and channel identifiers made from it. Called by the
// upload cycle (object keys), the segment report (its "session" field) and the device request
// signature. Pure functions, safe from any thread.
#include "pipeline/vbase64.h"

#include <cstddef>

namespace vbase64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The encoder under all three entries; takes a size_t so texts are never cut to an int.
std::string encode(const unsigned char* data, size_t count) {
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; count - i > 2; i += 3) {
        const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 & 3) << 4) + (b1 >> 4)];
        out += kAlphabet[((b1 & 15) << 2) + (b2 >> 6)];
        out += kAlphabet[b2 & 63];
    }
    if (count - i == 1) {
        const unsigned b0 = data[i];
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[(b0 & 3) << 4];
        out += "==";
    } else if (count - i == 2) {
        const unsigned b0 = data[i], b1 = data[i + 1];
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 & 3) << 4) + (b1 >> 4)];
        out += kAlphabet[(b1 & 15) << 2];
        out += '=';
    }
    return out;
}

}  // namespace

std::string bs64_encode(const unsigned char* data, int n) {
    if (data == nullptr || n <= 0) {
        return {};
    }
    return encode(data, static_cast<size_t>(n));
}

std::string getSessionId(int64_t v) {
    const std::string digits = std::to_string(v);
    std::string encoded =
        encode(reinterpret_cast<const unsigned char*>(digits.data()), digits.size());
    // Only padding can be "=", so cutting at the first one drops the padding and nothing else.
    const size_t pad = encoded.find('=');
    if (pad != std::string::npos) {
        encoded.resize(pad);
    }
    return encoded;
}

std::string getSessionId(std::string s) {
    return encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace vbase64
