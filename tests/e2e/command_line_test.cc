// The executable's two questions, --version and --help, asked of a private copy of the real
// binary: answered at once with status 0, nothing started and nothing written; any other
// argument still starts the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "service/build_version.h"
#include "tests/support/daemon_process.h"
#include "tests/support/read_whole.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using run_result = command_result;

constexpr auto kWait = 20s;  // generous: sanitizer builds on a busy machine

run_result run(const std::string& command) {
    return run_command(command, 10);
}

size_t lines_of(const std::string& text) {
    size_t n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

}  // namespace

TEST(CommandLine, VersionAndHelpAnswerAtOnceAndStartNothing) {
    daemon_process d;
    const run_result version = run(d.exe_path() + " --version");
    EXPECT_EQ(version.status, 0);
    // The binary under test was built with these same stamps.
    EXPECT_EQ(version.output,
              std::string("segment-uploader ") + kSegupVersion + " (build " + kSegupBuild + ")\n");

    const run_result help = run(d.exe_path() + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_GE(lines_of(help.output), 3u);
    EXPECT_LE(lines_of(help.output), 8u) << help.output;
    EXPECT_NE(help.output.find(d.dir() + "/configstorage.ini"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find(d.exe_path() + ".log"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("METRICS_FILE"), std::string::npos) << help.output;

    for (const run_result* r : {&version, &help}) {
        EXPECT_LT(r->seconds, 5.0) << r->output;
        EXPECT_EQ(r->output.find("bucket = "), std::string::npos) << "the daemon started";
    }
    // Neither the media kit's file nor the log file was made.
    EXPECT_FALSE(d.read_file(d.name() + ".ini"));
    EXPECT_FALSE(d.read_file(d.name() + ".log"));
}

TEST(CommandLine, AnyOtherArgumentIsIgnoredAndTheDaemonRuns) {
    daemon_process::Options options;
    options.args = {"--verbose", "extra"};
    daemon_process d(options);
    // The database port is closed, so the start-up refresh fails at once rather than waiting
    // out its time-out.
    d.start({{"MYSQL_TCP_PORT", "1"}});
    ASSERT_TRUE(d.wait_for_output("up_ts_file_thread .. \n", kWait)) << d.output();
    ASSERT_TRUE(d.wait_until_ready(kWait)) << d.output();
    // It does run with the arguments, not without them.
    const std::string cmdline =
        read_whole("/proc/" + std::to_string(d.pid()) + "/cmdline").value_or("");
    EXPECT_NE(cmdline.find(std::string("\0--verbose\0extra\0", 17)), std::string::npos);
    // SIGINT: the daemon's clean stop, status 0.
    ASSERT_TRUE(d.send_signal(SIGINT));
    EXPECT_TRUE(exited_with(d.wait_exit(kWait), 0)) << d.output();
    EXPECT_NE(d.output().find("bucket = videobucket, ak = \n"), std::string::npos) << d.output();
}
