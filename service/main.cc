// Entry point of segment-uploader. "--version" and "--help" are answered without starting
// anything, "--check" checks the configuration and exits with its verdict; every other
// argument is ignored.
#include <cstdio>
#include <cstring>

#include "service/command_line.h"
#include "service/config_check.h"
#include "service/daemon.h"

int main(int argc, char* argv[]) {
    if (answer_command_line(argc, argv, stdout))
        return 0;
    if (argc >= 2 && strcmp(argv[1], "--check") == 0)
        return run_config_check(stdout);
    return run_daemon();
}
