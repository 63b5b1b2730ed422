// Entry point of segment-uploader. Command-line arguments are ignored.
#include "service/daemon.h"

int main() {
    return run_daemon();
}
