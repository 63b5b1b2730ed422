// URL-safe base64 encoder of the storage SDK. Pure function, safe from any thread.
#include "devicecloud/vorla/urlsafe_b64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

size_t urlsafe_b64_encode(const void* src, size_t srcSize, char* dest, size_t destLen) {
    const size_t groups = srcSize / 3 + (srcSize % 3 != 0 ? 1 : 0);
    if (groups > SIZE_MAX / 4) {
        return 0;
    }
    const size_t needed = groups * 4;
    if (dest == nullptr) {
        return needed;
    }
    if (destLen < needed || (src == nullptr && srcSize != 0)) {
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(src);
    char* out = dest;
    size_t i = 0;
    for (; srcSize - i > 2; i += 3) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *out++ = kAlphabet[b2 & 63];
    }
    if (srcSize - i == 1) {
        const unsigned b0 = in[i];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[(b0 & 3) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (srcSize - i == 2) {
        const unsigned b0 = in[i], b1 = in[i + 1];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = kAlphabet[(b1 & 15) << 2];
        *out++ = '=';
    }
    return static_cast<size_t>(out - dest);
}
