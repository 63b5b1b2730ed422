// The one base64 encoder behind vbase64, the storage SDK's URL-safe encoder and the MQTT
// password.
#include "common/base64.h"

#include <cstdint>

namespace base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

size_t encoded_length(size_t count, padding pad) {
    const size_t groups = count / 3;
    const size_t rest = count % 3;
    // Leaves room for a whole extra group of 4, so neither return below can wrap. The 0 given here
    // is also the length for no input.
    if (groups > (SIZE_MAX - 4) / 4) {
        return 0;
    }
    if (rest == 0) {
        return groups * 4;
    }
    // A tail of 1 or 2 bytes takes 2 or 3 characters: 4 bytes give 4 + 2 = 6 without padding, 8
    // with it.
    return groups * 4 + (pad == padding::keep ? 4 : rest + 1);
}

void encode_into(const void* src, size_t count, alphabet abc, padding pad, char* out) {
    const char* table = abc == alphabet::standard ? kStandard : kUrlSafe;
    const auto* in = static_cast<const unsigned char*>(src);
    size_t i = 0;
    // Written as a subtraction because i never passes count, so it cannot wrap.
    for (; count - i > 2; i += 3) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *out++ = table[b0 >> 2];
        *out++ = table[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = table[((b1 & 15) << 2) | (b2 >> 6)];
        *out++ = table[b2 & 63];
    }
    const size_t rest = count - i;
    if (rest == 0) {
        return;
    }
    const unsigned b0 = in[i];
    // The absent byte counts as zero bits: the single byte 0x4D becomes "TQ", then "==" if padding
    // is kept.
    const unsigned b1 = rest == 2 ? in[i + 1] : 0;
    *out++ = table[b0 >> 2];
    *out++ = table[((b0 & 3) << 4) | (b1 >> 4)];
    if (rest == 2) {
        *out++ = table[(b1 & 15) << 2];
    }
    if (pad == padding::keep) {
        *out++ = '=';
        if (rest == 1) {
            *out++ = '=';
        }
    }
}

std::string encode(const void* src, size_t count, alphabet abc, padding pad) {
    std::string out(encoded_length(count, pad), '\0');
    // Also stops a count whose length overflowed, since encode_into checks no bounds.
    if (!out.empty()) {
        encode_into(src, count, abc, pad, &out[0]);
    }
    return out;
}

}  // namespace base64
