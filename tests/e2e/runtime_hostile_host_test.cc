// The daemon's runtime on a host that works against it: links and FIFOs in place of the files
// it keeps beside itself, a database server that asks for the password in clear, signals that
// come during start-up, a reader of standard output that goes away, and an executable replaced
// while it runs. Each test runs a private copy of the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/runtime_waits.h"
#include "tests/support/clear_password_server.h"
#include "tests/support/daemon_process.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/read_whole.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using runtime_e2e::kStartTimeout;
using runtime_e2e::wait_for_count;
using runtime_e2e::wait_for_file;

namespace {

// The database is looked for on 127.0.0.1 (no such interface) at the port given to the daemon.
const char kNoInterfaceIni[] = "[DATAMATCH]\nNAME=segup-no-such-if\n";

bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Run as root, a followed link would let whoever can write the directory create or append
// to files anywhere.
TEST(RuntimeHostileHost, LogAndMediaKitFileAreNeverOpenedThroughLinks) {
    temp_dir elsewhere;
    const std::string victim = elsewhere.file("victim");
    const std::string created = elsewhere.file("created.ini");
    {
        FILE* f = fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep\n", f);
        fclose(f);
    }
    daemon_process d;
    const std::string log = d.file(d.name() + ".log");
    const std::string ini = d.file(d.name() + ".ini");
    ASSERT_EQ(0, symlink(victim.c_str(), log.c_str()));
    ASSERT_EQ(0, symlink(created.c_str(), ini.c_str()));

    d.start();
    ASSERT_TRUE(d.wait_for_output("dump ini file to:" + d.exe_path() + ".ini", kStartTimeout))
        << d.output();
    ASSERT_TRUE(d.wait_until_ready(kStartTimeout)) << d.output();
    ASSERT_TRUE(d.send_signal(SIGHUP));  // a reload goes the same way
    ASSERT_TRUE(wait_for_count(d, "dump ini file to:" + d.exe_path() + ".ini", 2)) << d.output();
    ASSERT_TRUE(d.send_signal(SIGINT));
    EXPECT_TRUE(exited_with(d.wait_exit(kStartTimeout), 0)) << d.output();

    EXPECT_EQ(read_whole(victim).value_or(""), "keep\n");
    EXPECT_FALSE(std::filesystem::exists(created));
    EXPECT_TRUE(is_link(log));
    EXPECT_TRUE(is_link(ini));
}

// Opening a FIFO waits for its other end: in place of the media-kit file it held start-up
// and every signal after it, in place of the log it held the stop for ever.
TEST(RuntimeHostileHost, FifoInPlaceOfLogOrMediaKitFileBlocksNothing) {
    for (const char* suffix : {".ini", ".log"}) {
        SCOPED_TRACE(suffix);
        daemon_process d;
        ASSERT_EQ(0, mkfifo(d.file(d.name() + suffix).c_str(), 0600));
        d.start();
        ASSERT_TRUE(d.wait_until_ready(kStartTimeout)) << d.output();
        ASSERT_TRUE(d.send_signal(SIGHUP));
        ASSERT_TRUE(d.send_signal(SIGINT));
        EXPECT_TRUE(exited_with(d.wait_exit(kStartTimeout), 0)) << d.output();
    }
}

// A server that asks for the clear-text plugin, or for the dialog plugin with a password
// prompt, would otherwise get the password as it is.
TEST(RuntimeHostileHost, DatabaseLoginNeverSendsThePasswordToAServerAskingForItInClear) {
    const std::string password = "db-password-must-never-leave-0123";
    const struct {
        const char* plugin;
        const char* data;
    } cases[] = {{"mysql_clear_password", ""}, {"dialog", "\x04Password: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        clear_password_server server(c.plugin, c.data);
        daemon_process d;
        d.write_file("configstorage.ini", std::string(kNoInterfaceIni) +
                                              "[MYSQL]\nUSERNAME=segup-login\nPASSWD=" + password +
                                              "\n");
        d.start({{"MYSQL_TCP_PORT", std::to_string(server.port())}});
        ASSERT_TRUE(server.wait_done(30s));
        ASSERT_TRUE(server.asked()) << "the client never sent its login";
        EXPECT_NE(server.received().find("segup-login"), std::string::npos);
        EXPECT_EQ(server.received().find(password), std::string::npos) << "password sent in clear";
        ASSERT_TRUE(d.wait_for_output("mysql_real_connect ", kStartTimeout)) << d.output();
        EXPECT_EQ(d.output().find(password), std::string::npos) << d.output();
    }
}

// Start-up waits on a database that takes the connection and never answers, so the signal
// surely comes before the handlers are in place; it is acted on once they are.
TEST(RuntimeHostileHost, SignalsDuringStartUpAreHeldUntilTheHandlersRun) {
    for (int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        raw_http_server silent_database(30s);
        silent_database.set_default_reply(raw_http_reply::with_fault(RawHttpFault::kNeverReply));
        daemon_process d;
        d.write_file("configstorage.ini", kNoInterfaceIni);
        d.start({{"MYSQL_TCP_PORT", std::to_string(silent_database.port())}});
        ASSERT_TRUE(d.wait_for_output("mysql_init sucess", kStartTimeout)) << d.output();
        const std::string ini = d.file(d.name() + ".ini");
        if (sig == SIGHUP) {
            // The start-up wrote the media kit's file before it asked the database; without
            // it the reload writes it again, and says so.
            ASSERT_TRUE(wait_for_file(ini, kStartTimeout));
            ASSERT_EQ(0, unlink(ini.c_str()));
        }
        ASSERT_TRUE(d.send_signal(sig));
        if (sig == SIGHUP) {
            ASSERT_TRUE(d.wait_until_ready(kStartTimeout)) << d.output();
            // The held signal is acted on, not lost.
            EXPECT_TRUE(wait_for_count(d, "dump ini file to:" + d.exe_path() + ".ini", 2))
                << d.output();
            EXPECT_TRUE(wait_for_file(ini, kStartTimeout));
            ASSERT_TRUE(d.send_signal(SIGINT));
        }
        EXPECT_TRUE(exited_with(d.wait_exit(kStartTimeout), 0)) << d.output();
    }
}

// Under a pipe whose reader went away, a write to standard output fails instead of ending
// the process; the very first line of start-up meets it here.
TEST(RuntimeHostileHost, ReaderOfStandardOutputGoingAwayIsNotFatal) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
    daemon_process::Options options;
    options.output_fd = pipe_fds[1];
    daemon_process d(options);
    d.write_file("configstorage.ini", kNoInterfaceIni);
    d.start();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    ASSERT_TRUE(d.wait_until_ready(kStartTimeout));
    ASSERT_TRUE(d.send_signal(SIGINT));
    const auto status = d.wait_exit(kStartTimeout);
    EXPECT_FALSE(killed_by(status, SIGPIPE));
    EXPECT_TRUE(exited_with(status, 0));
}

// After an update writes a new executable over the running one, /proc/self/exe names the old
// file "<path> (deleted)"; the media-kit file keeps the executable's name.
TEST(RuntimeHostileHost, MediaKitFileKeepsItsNameAfterTheExecutableIsReplaced) {
    daemon_process d;
    const std::string ini = d.file(d.name() + ".ini");
    d.start();
    ASSERT_TRUE(d.wait_until_ready(kStartTimeout)) << d.output();
    ASSERT_TRUE(wait_for_file(ini, kStartTimeout));

    const std::string update = d.file("update.tmp");
    std::filesystem::copy_file(d.exe_path(), update);
    ASSERT_EQ(0, rename(update.c_str(), d.exe_path().c_str()));
    ASSERT_EQ(0, unlink(ini.c_str()));
    ASSERT_TRUE(d.send_signal(SIGHUP));
    EXPECT_TRUE(wait_for_count(d, "dump ini file to:" + d.exe_path() + ".ini", 2)) << d.output();
    EXPECT_TRUE(wait_for_file(ini, kStartTimeout));
    EXPECT_FALSE(std::filesystem::exists(d.file(d.name() + " (deleted).ini")));
    ASSERT_TRUE(d.send_signal(SIGINT));
    EXPECT_TRUE(exited_with(d.wait_exit(kStartTimeout), 0)) << d.output();
}
