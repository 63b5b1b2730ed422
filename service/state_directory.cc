// Making and checking the state directory.
#include "service/state_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace {

std::string account_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

}  // namespace

std::string state_directory_of(const std::string& exe_path) {
    return exe_path + ".state";
}

std::string prepare_state_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot make the state directory " + path + ": " + errno_text(errno);
    }
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the state directory " + path +
               " is not a directory (or a link to one): left alone; remove it, so that the "
               "daemon makes it";
    }
    const uid_t me = ::geteuid();
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the state directory " + path + " is owned by " + account_name(st.st_uid) +
               " with mode " + mode + ", not " + account_name(me) +
               "'s alone: left alone; remove it, or chown " + account_name(me) + " " + path +
               " and chmod 700 " + path;
    }
    return "";
}
