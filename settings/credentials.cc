// Reading the credential files: each opened without following a link or waiting on a FIFO,
// a regular file of at most 64 KiB, its one trailing newline dropped.
#include "settings/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/file_owner.h"
#include "common/unique_fd.h"

namespace {

// Overlays the secrets from the settings file with those found in a credentials directory.
// apply_credentials walks a small table of secrets and has read_credential fetch each one; a file
// that is absent or refused leaves the value already in *values. The settings must therefore be
// read before this runs, or they would overwrite the credentials.
constexpr size_t kMaxCredentialBytes = 64 * 1024;

// The file's text; false (and *problem) when it exists but cannot be used; false with an
// empty problem when it does not exist.
bool read_credential(const std::string& path, std::string* text, std::string* problem) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // errno is saved at once, since building the message below may change it.
        const int err = errno;
        if (err != ENOENT) {
            *problem = "credential " + path + " cannot be read: " + errno_text(err);
        }
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxCredentialBytes) {
        *problem = "credential " + path + " is not a regular file of at most 65536 bytes";
        return false;
    }
    // The size is capped again while reading because the file may grow after fstat looked at it.
    switch (read_capped(fd.get(), kMaxCredentialBytes, text)) {
        case read_capped_result::read:
            break;
        case read_capped_result::too_large:
            *problem = "credential " + path + " is not a regular file of at most 65536 bytes";
            return false;
        case read_capped_result::failed:
            *problem = "credential " + path + " cannot be read: " + errno_text(errno);
            return false;
    }
    // A carriage return goes only together with the newline after it: "abc\r\n" gives "abc", while
    // "abc\r" stays as it is. Of two trailing newlines one remains.
    if (!text->empty() && text->back() == '\n') {
        text->pop_back();
        if (!text->empty() && text->back() == '\r') {
            text->pop_back();
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> apply_credentials(const char* credentials_dir, settings_values* values,
                                           std::vector<secret_source>* sources) {
    struct secret {
        const char* setting;
        const char* credential;
        std::string settings_values::*field;
    };
    // The member pointer lets one loop serve every secret; a further one needs only a row here.
    const secret secrets[] = {{"[STORAGE] SK", "sk", &settings_values::sk},
                              {"[MYSQL] PASSWD", "db_password", &settings_values::mysql_passwd}};
    std::vector<std::string> problems;
    const std::string dir = credentials_dir != nullptr ? credentials_dir : "";
    for (const secret& s : secrets) {
        std::string from = (values->*s.field).empty() ? "nowhere (empty)" : "configstorage.ini";
        if (!dir.empty()) {
            const std::string path = dir + "/" + s.credential;
            std::string text;
            std::string problem;
            if (read_credential(path, &text, &problem)) {
                values->*s.field = text;
                from = std::string("the credential ") + s.credential + " (" + path + ")";
            } else if (!problem.empty()) {
                // A bad file does not end the loop, so one call reports the problems of both
                // credentials.
                problems.push_back(problem);
            }
        }
        if (sources != nullptr) {
            sources->push_back({s.setting, from});
        }
    }
    return problems;
}
