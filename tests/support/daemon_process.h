// daemon_process: runs a private copy of the built segment-uploader for one test. The
// constructor copies build/segment-uploader into a fresh temp_dir under a unique file name
// (the daemon refuses to run beside a process of the same name), so tests running side by
// side never meet. start() launches it with stdout and stderr captured to a file; the
// destructor kills it (SIGKILL) if it still runs. In a cross build (the arm64 stage) the copy
// runs under the emulator the tests run under. Test-only helper; use from one thread.
//
//   daemon_process d;                                  // or daemon_process d({.name = "x"});
//   d.write_file("configstorage.ini", "[STORAGE]\nBUCKET=b\n");
//   d.start({{"MYSQL_TCP_PORT", "3399"}});
//   ASSERT_TRUE(d.wait_for_output("bucket = b", std::chrono::seconds(10)));
//   ASSERT_TRUE(d.wait_until_ready(std::chrono::seconds(10)));  // before any SIGINT/SIGHUP
//   d.send_signal(SIGINT);
//   auto status = d.wait_exit(std::chrono::seconds(10));  // raw waitpid status
//   ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

class daemon_process {
  public:
    struct Options {
        // File name of the copy; empty picks a unique one ("segup-<pid>-<n>").
        std::string name;
        // Copy from this file instead of <build dir>/segment-uploader.
        std::string source;
        // When >= 0, the process's stdout and stderr go to this descriptor (the caller's)
        // instead of the output file, and output() stays empty.
        int output_fd = -1;
        // Arguments after the program's name, given at every start().
        std::vector<std::string> args = {};
    };
    using Env = std::vector<std::pair<std::string, std::string>>;

    daemon_process();
    explicit daemon_process(const Options& options);
    ~daemon_process();
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    // The private directory, the copy's full path and its file name.
    const std::string& dir() const { return dir_.path(); }
    const std::string& exe_path() const { return exe_path_; }
    const std::string& name() const { return name_; }
    // dir() + "/" + file
    std::string file(const std::string& file) const { return dir_.file(file); }

    // Writes (replaces) a file in dir(), e.g. configstorage.ini. Throws on failure.
    void write_file(const std::string& file, const std::string& content) const;
    // The whole content of a file in dir(); nullopt when it cannot be read.
    std::optional<std::string> read_file(const std::string& file) const;

    // Starts the copy with the current environment plus env (which overrides). The output
    // file is truncated first. Throws if the process cannot be started or one already runs.
    void start(const Env& env = {});
    pid_t pid() const { return pid_; }
    bool running();

    // Everything the process has written to stdout and stderr so far.
    std::string output() const;
    // Polls the output until it contains text; false when the deadline passes or the process
    // exits without writing it.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

    // Polls /proc/<pid>/status until the process catches both SIGINT and SIGHUP, i.e. its
    // start-up has finished and it is waiting; false on time-out or exit. Signals sent before
    // that still have their default actions and end the process.
    bool wait_until_ready(std::chrono::milliseconds timeout);

    // Sends sig to the running process; false when none runs.
    bool send_signal(int sig);
    // Waits for the process to end; its raw waitpid status, nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    bool reap(bool block);

    temp_dir dir_;
    std::string name_;
    std::string exe_path_;
    std::string output_path_;
    int output_fd_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// True when a raw waitpid status says the process exited with code.
bool exited_with(const std::optional<int>& status, int code);
// True when a raw waitpid status says the process was ended by sig.
bool killed_by(const std::optional<int>& status, int sig);
