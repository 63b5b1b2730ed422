// openRegularFile: one open(2) with O_NOFOLLOW and O_NONBLOCK, then fstat on the descriptor,
// so the check and the use are the same file. Called by FileChannel and the media kit's
// configuration module.
#include "platform/toolkit/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace toolkit {

FilePtr openRegularFile(const std::string& path, const char* mode) {
    int flags = 0;
    if (std::strcmp(mode, "r") == 0) {
        flags = O_RDONLY;
    } else if (std::strcmp(mode, "a") == 0) {
        flags = O_WRONLY | O_CREAT | O_APPEND;
    } else if (std::strcmp(mode, "w") == 0) {
        flags = O_WRONLY | O_CREAT;  // truncated only once it is known to be a regular file
    } else {
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO would otherwise wait for its other end for ever.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (mode[0] == 'w' && ftruncate(fd, 0) != 0)) {
        int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = saved;
        return nullptr;
    }
    FilePtr file(fdopen(fd, mode));
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace toolkit
