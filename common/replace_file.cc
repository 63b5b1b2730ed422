// replace_file: clear the name aside, create it exclusively, write, optionally flush, rename.
// Any thread.
#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace {

std::string failed(const char* call, const std::string& path, int err) {
    return std::string(call) + " " + path + ": " + errno_text(err);
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory so that a rename or removal in it survives a power cut.
void sync_directory(const std::string& path) {
    const unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

// Removes whatever holds name without opening it: a leftover of a crash, or something planted
// (a link is removed, not followed; an empty directory goes too).
void clear_name(const std::string& name) {
    if (::unlink(name.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
        ::rmdir(name.c_str());
    }
}

// A new regular file at aside, or, when something that cannot be removed holds that name, at
// a unique name beside it; *aside then names the file made. -1 with errno set on failure.
unique_fd create_aside(std::string* aside, mode_t mode) {
    clear_name(*aside);
    unique_fd fd(::open(aside->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd.get() >= 0 || (errno != EEXIST && errno != EISDIR)) {
        return fd;
    }
    const int first = errno;
    std::string pattern = *aside + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    unique_fd own(::mkostemp(name.data(), O_CLOEXEC));
    if (own.get() < 0) {
        errno = first;
        return own;
    }
    *aside = name.data();
    return own;
}

}  // namespace

std::string replace_file(const std::string& path, const std::string& content, mode_t mode,
                         flush_to_disk flush) {
    std::string aside = path + ".tmp";
    unique_fd fd = create_aside(&aside, mode);
    if (fd.get() < 0) {
        return failed("open", aside, errno);
    }
    std::string why;
    if (::fchmod(fd.get(), mode) != 0) {
        why = failed("fchmod", aside, errno);
    } else if (!write_all(fd.get(), content)) {
        why = failed("write", aside, errno);
    } else if (flush == flush_to_disk::yes && ::fsync(fd.get()) != 0) {
        why = failed("fsync", aside, errno);
    } else if (fd.close_now() != 0) {
        why = failed("close", aside, errno);
    } else if (::rename(aside.c_str(), path.c_str()) != 0) {
        why = failed("rename", aside, errno);
    }
    if (!why.empty()) {
        ::unlink(aside.c_str());
        return why;
    }
    if (flush == flush_to_disk::yes) {
        sync_directory(path);
    }
    return "";
}

std::string remove_replaced_file(const std::string& path, flush_to_disk flush) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return failed("unlink", path, errno);
    }
    if (flush == flush_to_disk::yes) {
        sync_directory(path);
    }
    return "";
}
