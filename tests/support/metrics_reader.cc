// Runs tests/support/read_metrics.py under Debian's own Python (where the packaged parser is
// installed) and reads its fixed-shape output back.
#include "tests/support/metrics_reader.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/c_handle.h"

namespace {

// pclose's answer is the command's exit status: the normal path releases the pipe and closes
// it by hand to read that; the handle only closes it on the way out of a throw.
using pipe_ptr = c_handle<FILE, pclose>;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

double parsed_metrics::at(const std::string& key) const {
    const auto it = samples.find(key);
    return it == samples.end() ? std::nan("") : it->second;
}

std::optional<parsed_metrics> read_metrics_file(const std::string& path, std::string* error) {
    const std::string command =
        "/usr/bin/python3 " +
        quoted(std::string(SEGUP_SOURCE_DIR) + "/tests/support/read_metrics.py") + " " +
        quoted(path) + " 2>&1";
    std::string text;
    int status = -1;
    {
        FILE* raw = popen(command.c_str(), "r");
        if (raw == nullptr) {
            *error = "cannot run the parser";
            return std::nullopt;
        }
        pipe_ptr pipe(raw);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
            text.append(buf, n);
        status = pclose(pipe.release());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = text;
        return std::nullopt;
    }
    parsed_metrics out;
    // "<kind> <name> <value>"; a name may hold blanks inside label values, a value never.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(' ');
        const size_t last = line.rfind(' ');
        if (first == std::string::npos || last == first)
            continue;
        const std::string kind = line.substr(0, first);
        const std::string name = line.substr(first + 1, last - first - 1);
        const std::string value = line.substr(last + 1);
        if (kind == "type")
            out.types[name] = value;
        else
            out.samples[name] = std::strtod(value.c_str(), nullptr);
    }
    return out;
}
