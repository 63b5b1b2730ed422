// openRegularFile: one open(2) with O_NOFOLLOW and O_NONBLOCK, then fstat on the descriptor,
// so the check and the use are the same file. Called by FileChannel and the media kit's
// configuration module.
#include "platform/toolkit/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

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
    unique_fd fd(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd)
        return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0 ||
        (mode[0] == 'w' && ftruncate(fd.get(), 0) != 0)) {
        return nullptr;
    }
    FilePtr file(fdopen(fd.get(), mode));
    if (file)
        fd.release();
    return file;
}

}  // namespace toolkit
