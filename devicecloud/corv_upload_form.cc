// The multipart field writer of the form upload. Values are copied byte for byte, with no
// encoding: the object store reads the fields exactly as written.
#include "devicecloud/corv_upload_form.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

constexpr char kCrlf[] = "\r\n";
constexpr char kDisposition[] = "Content-Disposition: form-data; name=\"";
constexpr char kTypeLine[] = "\r\nContent-Type: ";

// Reads the whole file at path to dst, at most room bytes; -1 when it cannot be opened,
// does not fit, or is read short.
int64_t read_whole_file(const char* path, char* dst, int64_t room) {
    // Opened for reading and updating: a segment the service could not remove afterwards
    // is not uploaded at all.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb+"));
    if (!file || fseeko(file.get(), 0, SEEK_END) != 0)
        return -1;
    off_t size = ftello(file.get());
    // The file may have grown since its size was queried; never read past the room.
    if (size < 0 || size > room || fseeko(file.get(), 0, SEEK_SET) != 0)
        return -1;
    size_t got = std::fread(dst, 1, static_cast<size_t>(size), file.get());
    return got == static_cast<size_t>(size) ? static_cast<int64_t>(size) : -1;
}

}  // namespace

int64_t form_field_size(size_t nameLen, int64_t valueLen, const char* mimeType) {
    int64_t size = kFormFieldFraming + static_cast<int64_t>(nameLen) + valueLen;
    if (mimeType != nullptr)
        size += kFormTypeLineFraming + static_cast<int64_t>(strlen(mimeType));
    return size;
}

char* vr_memconcat(char* dst, const void* src, size_t len) {
    if (len > 0)
        std::memcpy(dst, src, len);
    return dst + len;
}

char* vr_addformfield(char* dst, const char* boundary, int boundaryLen, const char* name,
                      const char* value, int valueLen, const char* mimeType, int* total,
                      int readFile) {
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
    if (readFile) {
        int64_t got = read_whole_file(value, p, valueLen);
        if (got < 0)
            return nullptr;
        p += got;
    } else {
        p = vr_memconcat(p, value, static_cast<size_t>(valueLen));
    }
    p = vr_memconcat(p, "\r\n--", 4);
    *total += static_cast<int>(p - dst);
    return p;
}
