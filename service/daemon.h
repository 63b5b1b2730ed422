// The daemon's start-up sequence, run loop and teardown. Called by main on the main thread.
#pragma once

// Runs the daemon until SIGINT; the process's exit status.
int run_daemon();
