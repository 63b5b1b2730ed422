// Object key checks and atomic object writes (temporary file in a private folder, then rename).
#include "tools/localcloud/object_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace localcloud {
namespace {

// Reads errno, so call it straight after the step that failed, before another call can change it.
std::string step_error(const std::string& step, const std::string& path) {
    return step + " " + path + ": " + errno_text(errno);
}

// Creates `path` as a folder unless it is one already; a symbolic link or a file in the way is
// refused, so that no key can lead the write outside the store.
std::string ensure_directory(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a link that points to a folder is not taken for one.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::string();
        return "cannot use " + path + ": an object or link of that name is in the way";
    }
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        // EEXIST means that something appeared after the first look, for example a folder made by
        // a concurrent put; the second look accepts it only if it is a real folder.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return std::string();
    }
    return step_error("mkdir", path);
}

}  // namespace

// Returns an empty string for a usable key, else the reason. put() calls it before it touches the
// disk and builds paths from the key afterwards.
std::string object_key_fault(const std::string& key) {
    if (key.empty())
        return "empty object key";
    if (key.size() > 1023)
        return "object key longer than 1023 bytes";
    if (key.find('\0') != std::string::npos)
        return "object key holds a NUL byte";
    if (key[0] == '/')
        return "object key is absolute";
    size_t start = 0;
    for (;;) {
        size_t slash = key.find('/', start);
        std::string segment =
            key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Catches "a//b" and also a trailing slash: "a/" leaves an empty last segment.
        if (segment.empty())
            return "object key has an empty segment";
        if (segment == "." || segment == "..")
            return "object key has a \".\" or \"..\" segment";
        if (segment.size() > 255)
            return "object key has a segment longer than 255 bytes";
        // Tested for each segment, so the reserved names are refused at any depth, not just at the
        // top of the store.
        if (segment.compare(0, std::strlen(kReservedPrefix), kReservedPrefix) == 0) {
            return "object key uses a name reserved by the store";
        }
        if (slash == std::string::npos)
            return std::string();
        start = slash + 1;
    }
}

std::string object_store::put(const std::string& key, const std::string& bytes) const {
    std::string fault = object_key_fault(key);
    if (!fault.empty())
        return fault;

    std::string folder = directory_;
    size_t start = 0;
    // Creates the parents one level at a time: for "a/b/c" these are "a" and then "a/b", and "c"
    // is left as the file name. They stay in place if a later step fails.
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', start)) {
        folder += "/" + key.substr(start, slash - start);
        std::string error = ensure_directory(folder);
        if (!error.empty())
            return error;
        start = slash + 1;
    }
    std::string target = path_of(key);
    struct stat st;
    // Nothing there yet is fine, and so is a regular file, which the rename below replaces.
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return "cannot store " + key + ": a folder or link of that name is in the way";
    }

    // The temporary folder lies inside the store so that the rename normally stays on one file
    // system, which it requires. Its reserved name keeps it apart from the objects, as
    // object_key_fault refuses such keys.
    std::string temp_folder = directory_ + "/" + kReservedPrefix + "-tmp";
    std::string error = ensure_directory(temp_folder);
    if (!error.empty())
        return error;
    std::string temp_template = temp_folder + "/object-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // terminator.
    std::vector<char> temp_name(temp_template.begin(), temp_template.end());
    temp_name.push_back('\0');
    unique_fd file(mkstemp(temp_name.data()));
    if (!file)
        return step_error("mkstemp", temp_template);
    std::string temp_path = temp_name.data();

    if (!write_all(file.get(), bytes)) {
        // The message is built before unlink, which could change errno; the same order is kept in
        // the failures below.
        std::string write_error = step_error("write", temp_path);
        unlink(temp_path.c_str());
        return write_error;
    }
    // mkstemp creates the file for its owner alone, hence the wider mode. The fsync comes before
    // the rename so that the final name does not point to bytes that have yet to reach the disk.
    if (fchmod(file.get(), 0644) != 0 || fsync(file.get()) != 0) {
        std::string sync_error = step_error("fsync", temp_path);
        unlink(temp_path.c_str());
        return sync_error;
    }
    // The rename swaps the name in one step: a reader of the target finds the old object or the
    // whole new one.
    if (rename(temp_path.c_str(), target.c_str()) != 0) {
        std::string rename_error = step_error("rename", target);
        unlink(temp_path.c_str());
        return rename_error;
    }
    return std::string();
}

}  // namespace localcloud
