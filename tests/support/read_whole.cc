// Reads a whole file for the tests (see read_whole.h).
#include "tests/support/read_whole.h"

#include <fstream>
#include <sstream>

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
