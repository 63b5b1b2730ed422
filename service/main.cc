// Entry point of segment-uploader. "--version" and "--help" are answered without starting
// anything; every other argument is ignored.
#include <cstdio>

#include "service/command_line.h"
#include "service/daemon.h"

int main(int argc, char* argv[]) {
    if (answer_command_line(argc, argv, stdout))
        return 0;
    return run_daemon();
}
