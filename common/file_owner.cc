// Owner names, modes and capped whole reads.
#include "common/file_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string account_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    // An account without a passwd entry still gets a printable name, such as "uid 1234".
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string mode_text(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100644 prints as "0644", and four digits always fit.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool trusted_owner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

read_capped_result read_capped(int fd, size_t cap, std::string* text) {
    text->clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return read_capped_result::failed;
        }
        if (n == 0) {
            return read_capped_result::read;
        }
        // Tested before appending, so text never grows past cap and exactly cap bytes still pass.
        // After too_large or failed, text keeps the chunks read so far.
        if (text->size() + static_cast<size_t>(n) > cap) {
            return read_capped_result::too_large;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
}
