// Runs a shell command under timeout(1) and collects what it printed.
#include "tests/support/run_command.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "common/c_handle.h"

namespace {

// pclose's answer is the command's exit status: the normal path releases the pipe and closes
// it by hand to read that; the handle only closes it on the way out of a throw.
using pipe_ptr = c_handle<FILE, pclose>;

}  // namespace

command_result run_command(const std::string& command, int kill_after_seconds) {
    command_result r;
    const auto start = std::chrono::steady_clock::now();
    pipe_ptr pipe(popen(
        ("timeout -s KILL " + std::to_string(kill_after_seconds) + " " + command + " 2>&1").c_str(),
        "r"));
    if (!pipe) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) {
        r.output.append(buf, n);
    }
    const int status = pclose(pipe.release());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}
