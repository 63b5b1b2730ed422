// The path is read once, at the first call (while the process loads, through the media kit's
// defaults): once the executable is replaced in place, /proc/self/exe names
// "<path> (deleted)", and the log and media-kit files must keep the names they were given.
#include "platform/toolkit/exe_path.h"

#include <unistd.h>

#include <vector>

namespace toolkit {

namespace {

std::string readExeLink() {
    // Linux paths are at most 4096 bytes; a result filling the buffer counts as cut off.
    std::vector<char> buf(4097);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1)
        return std::string();
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string exeFullPath() {
    static const std::string path = readExeLink();
    return path;
}

std::string exeDir() {
    std::string path = exeFullPath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string exeName() {
    std::string path = exeFullPath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace toolkit
