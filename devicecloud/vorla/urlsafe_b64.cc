// URL-safe base64 encoder of the storage SDK. Pure function, safe from any thread.
#include "devicecloud/vorla/urlsafe_b64.h"

#include "common/base64.h"

size_t urlsafe_b64_encode(const void* src, size_t srcSize, char* dest, size_t destLen) {
    const size_t needed = base64::encoded_length(srcSize, base64::padding::keep);
    if (needed == 0 && srcSize != 0) {
        return 0;
    }
    if (dest == nullptr) {
        return needed;
    }
    if (destLen < needed || (src == nullptr && srcSize != 0)) {
        return 0;
    }
    base64::encode_into(src, srcSize, base64::alphabet::url_safe, base64::padding::keep, dest);
    return needed;
}
