/*
 * Repeats write from the first unwritten byte until none is left; an empty buffer succeeds without
 * a call.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero count ends the loop too, which could otherwise repeat forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
