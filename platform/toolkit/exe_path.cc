// Reads /proc/self/exe on every call: the answer is cheap and a cached copy would outlive a
// rename of the executable no better than a fresh read.
#include "platform/toolkit/exe_path.h"

#include <unistd.h>

#include <vector>

namespace toolkit {

std::string exeFullPath() {
    // Linux paths are at most 4096 bytes; a result filling the buffer counts as cut off.
    std::vector<char> buf(4097);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1)
        return std::string();
    return std::string(buf.data(), static_cast<size_t>(n));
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
