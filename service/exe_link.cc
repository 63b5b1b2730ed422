/*
 * Reads a symbolic link into the caller's buffer and shortens it there.
 */
#include "service/exe_link.h"

#include <unistd.h>

#include <cstring>

char* exe_dir_from_link(const char* link_path, char* buf, int size) {
    if (buf == nullptr || size < 2)
        return nullptr;
    // readlink adds no NUL, so one byte is held back for it.
    ssize_t n = readlink(link_path, buf, static_cast<size_t>(size - 1));
    if (n < 0 || n >= size - 1)
        return nullptr;
    buf[n] = '\0';
    char* slash = strrchr(buf, '/');
    if (slash == nullptr)
        return nullptr;
    slash[1] = '\0';
    return buf;
}
