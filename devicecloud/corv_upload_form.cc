// The multipart field writer of the form upload. Values are copied byte for byte, with no
// encoding: the object store reads the fields exactly as written.
#include "devicecloud/corv_upload_form.h"

#include <cstring>

namespace {

constexpr char kCrlf[] = "\r\n";
constexpr char kDisposition[] = "Content-Disposition: form-data; name=\"";
constexpr char kTypeLine[] = "\r\nContent-Type: ";

}  // namespace

int64_t form_field_size(size_t nameLen, int64_t valueLen, const char* mimeType) {
    // A field named "key" with a 5-byte value and no MIME type gives 89 + 3 + 5 = 97. This matches
    // what vr_addformfield writes only for a 40-character boundary, so change both together.
    int64_t size = kFormFieldFraming + static_cast<int64_t>(nameLen) + valueLen;
    if (mimeType != nullptr)
        size += kFormTypeLineFraming + static_cast<int64_t>(strlen(mimeType));
    return size;
}

char* vr_memconcat(char* dst, const void* src, size_t len) {
    // Skipping zero lengths lets an empty value be a null pointer, which memcpy must not receive
    // even for zero bytes.
    if (len > 0)
        std::memcpy(dst, src, len);
    return dst + len;
}

char* vr_addformfield(char* dst, const char* boundary, int boundaryLen, const char* name,
                      const char* value, int valueLen, const char* mimeType, int* total) {
    char* p = dst;
    p = vr_memconcat(p, boundary, static_cast<size_t>(boundaryLen));
    p = vr_memconcat(p, kCrlf, 2);
    p = vr_memconcat(p, kDisposition, sizeof kDisposition - 1);
    p = vr_memconcat(p, name, strlen(name));
    p = vr_memconcat(p, "\"", 1);
    if (mimeType != nullptr) {
        p = vr_memconcat(p, kTypeLine, sizeof kTypeLine - 1);
        p = vr_memconcat(p, mimeType, strlen(mimeType));
    }
    p = vr_memconcat(p, "\r\n\r\n", 4);
    p = vr_memconcat(p, value, static_cast<size_t>(valueLen));
    // These dashes open the next delimiter, so the next field starts directly with its boundary,
    // and after the last field only the boundary, "--" and CRLF remain.
    p = vr_memconcat(p, "\r\n--", 4);
    *total += static_cast<int>(p - dst);
    return p;
}
