// progress_line: the one way the daemon's subsystems put a progress text on standard output
// ("ts  <name>", "upload ts ret:...", the disk guard's and the report journal's lines). The
// format holds the text byte for byte, its "\n" included, as printf would take it. Safe from
// any thread: stdio locks the stream for the whole call, so texts never interleave, also not
// with the logger's console records.
//
// No flush per line: the daemon makes standard output line-buffered before it prints anything
// (run_daemon), so each line leaves as its "\n" is written, under a pipe or a service manager
// too; a test that captures standard output in process flushes when it collects.
#pragma once

__attribute__((format(printf, 1, 2))) void progress_line(const char* format, ...);
