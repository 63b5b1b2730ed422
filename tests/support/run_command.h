// Runs a shell command for a test, killed after a time limit, with its standard output and
// error joined: the questions the daemon answers on its command line (--version, --help,
// --check) are tested this way. Any thread may call it.
#pragma once

#include <string>

struct command_result {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;
    double seconds = 0;  // how long it ran
};

// command goes through /bin/sh; after kill_after_seconds it gets SIGKILL, so a question that
// started the daemon instead fails its test at once rather than at ctest's time-out.
command_result run_command(const std::string& command, int kill_after_seconds);
