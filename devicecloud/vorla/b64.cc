// URL-safe base64 of texts and byte ranges into heap texts. Safe from any thread.
#include "devicecloud/vorla/b64.h"

#include <cstring>

#include "devicecloud/vorla/memory.h"
#include "devicecloud/vorla/urlsafe_b64.h"

char* Vorla_String_Encode(const char* buf) {
    if (buf == nullptr) {
        return nullptr;
    }
    return Vorla_Memory_Encode(buf, std::strlen(buf));
}

char* Vorla_Memory_Encode(const void* buf, size_t cb) {
    if (buf == nullptr && cb != 0) {
        return nullptr;
    }
    const size_t needed = urlsafe_b64_encode(buf, cb, nullptr, 0);
    if (needed == 0 && cb != 0) {
        return nullptr;  // the length does not fit a size_t
    }
    auto* text = static_cast<char*>(Vorla_Malloc(needed + 1));
    if (text == nullptr) {
        return nullptr;
    }
    const size_t written = urlsafe_b64_encode(buf, cb, text, needed);
    text[written] = '\0';
    return text;
}
