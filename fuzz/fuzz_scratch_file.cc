// Scratch file shared by the fuzz targets that read a path (see fuzz_scratch_file.h).
#include "fuzz/fuzz_scratch_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/c_handle.h"

namespace {

std::string g_path;

void remove_scratch() {
    if (!g_path.empty())
        std::remove(g_path.c_str());
}

const std::string& scratch_path() {
    if (g_path.empty()) {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/segup-fuzz-XXXXXX";
        int fd = mkstemp(&pattern[0]);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
        g_path = pattern;
        std::atexit(remove_scratch);
    }
    return g_path;
}

}  // namespace

const std::string& write_fuzz_scratch_file(const uint8_t* data, size_t size) {
    const std::string& path = scratch_path();
    // fflush below already reports a failed write, so the close's own verdict adds nothing.
    c_handle<FILE, std::fclose> file(std::fopen(path.c_str(), "wb"));
    if (!file || (size > 0 && std::fwrite(data, 1, size, file.get()) != size) ||
        std::fflush(file.get()) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}
