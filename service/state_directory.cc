// Making and checking the state directory.
#include "service/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/file_owner.h"
#include "common/unique_fd.h"

// Derives the state directory's path from the executable's, makes the directory when needed and
// accepts it only after checking the opened directory itself.
std::string state_directory_of(const std::string& exe_path) {
    return exe_path + ".state";
}

std::string prepare_state_directory(const std::string& path) {
    // EEXIST is no failure: a directory already there goes through the same checks as one just
    // made.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot make the state directory " + path + ": " + errno_text(errno);
    }
    // The checks below use fstat on this descriptor rather than the path again, so what is judged
    // is what was opened.
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the state directory " + path +
               " is not a directory (or a link to one): left alone; remove it, so that the "
               "daemon makes it";
    }
    const uid_t me = ::geteuid();
    // One group or other bit is enough to refuse: mode 0750 leaves 050 under the mask, 0700 leaves
    // 0.
    if (!trusted_owner(st.st_uid) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return "the state directory " + path + " is owned by " + account_name(st.st_uid) +
               " with mode " + mode_text(st.st_mode) + ", not " + account_name(me) +
               "'s alone: left alone; remove it, or chown " + account_name(me) + " " + path +
               " and chmod 700 " + path;
    }
    return "";
}
