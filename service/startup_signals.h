// The signal state of start-up, set first thing by run_daemon on the main thread. SIGPIPE is
// ignored for the life of the process: a reader of standard output that goes away must not
// end the daemon, whose writes then just fail. SIGINT and SIGHUP are blocked until their
// handlers are installed, so one that arrives during start-up waits instead of ending the
// process; threads started meanwhile inherit the block and leave both signals to the main
// thread.
#pragma once

// Ignores SIGPIPE and blocks SIGINT and SIGHUP on the calling thread.
void hold_startup_signals();

// Unblocks SIGINT and SIGHUP on the calling thread; one that arrived meanwhile is delivered
// now, to the handlers installed by then.
void release_startup_signals();
