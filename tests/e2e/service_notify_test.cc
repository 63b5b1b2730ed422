// The daemon under a service manager's notification protocol, seen from a socket the test
// listens on in the manager's place: READY=1 after start-up, WATCHDOG=1 at half the interval
// given in WATCHDOG_USEC, no more WATCHDOG=1 while the upload pass is stuck (its standard
// output is a pipe the test has filled and stops reading, as a stuck journal would), the
// pings back once the pipe drains, and STOPPING=1 on SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/daemon_process.h"
#include "tests/support/notify_listener.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kStartTimeout = 20s;  // generous: sanitizer builds on a busy machine
// The watchdog interval the test gives; the daemon pings every second then, and counts a pass
// as stuck after at least 5 s of its own work.
constexpr int64_t kWatchdogUsec = 2000000;

// The daemon's standard output: a pipe read by a thread of the test while draining is on.
class output_pipe {
  public:
    output_pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end_.reset(fds[0]);
            write_end_.reset(fds[1]);
        }
        reader_ = std::thread([this] { read_loop(); });
    }
    ~output_pipe() {
        quit_ = true;
        reader_.join();
    }
    int write_fd() const { return write_end_.get(); }
    // Off: returns once the reader has stopped, so nothing it reads afterwards makes room;
    // false if it has not within 5 s.
    bool drain(bool on) {
        draining_ = on;
        return on || poll_until([this] { return paused_.load(); }, 5s, 5ms);
    }

    // Fills the pipe to the brim through a second, non-blocking opening of its write end (the
    // daemon's own stays blocking): the daemon's next line then blocks its thread.
    bool fill() {
        const unique_fd filler(open(("/proc/self/fd/" + std::to_string(write_end_.get())).c_str(),
                                    O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (filler.get() < 0)
            return false;
        const std::string block(4096, '#');
        for (int i = 0; i < 1024; ++i) {  // a pipe holds at most 1 MiB unless raised
            if (write(filler.get(), block.data(), block.size()) < 0)
                return errno == EAGAIN;
        }
        return false;
    }

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    void read_loop() {
        char buf[65536];
        while (!quit_) {
            if (!draining_) {
                paused_ = true;
                std::this_thread::sleep_for(20ms);
                continue;
            }
            paused_ = false;
            pollfd p{read_end_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = read(read_end_.get(), buf, sizeof buf);
            if (n <= 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
        }
    }

    unique_fd read_end_;
    unique_fd write_end_;
    std::atomic<bool> draining_{true};
    std::atomic<bool> paused_{false};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

}  // namespace

TEST(ServiceNotify, ReadyPingsWhileTasksKeepTimeNoPingsWhilePassIsStuckStoppingOnSigint) {
    temp_dir manager_dir;
    notify_listener manager(manager_dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << strerror(errno);
    output_pipe out;
    daemon_process::Options options;
    options.output_fd = out.write_fd();
    daemon_process d(options);
    // The database port is closed: the start-up refresh fails at once, which still counts as
    // the first refresh having run.
    d.start({{"NOTIFY_SOCKET", manager.path()},
             {"WATCHDOG_USEC", std::to_string(kWatchdogUsec)},
             {"MYSQL_TCP_PORT", "1"}});

    const std::string ready = manager.wait_for("READY=1", kStartTimeout);
    ASSERT_FALSE(ready.empty()) << manager.seen() << out.text();
    EXPECT_NE(ready.find("STATUS=0 segment files waiting, last upload none yet"), std::string::npos)
        << ready;
    // The timers are going by then: a pass follows within its interval.
    EXPECT_TRUE(
        poll_until([&] { return out.text().find("up_ts_file_thread .. \n") != std::string::npos; },
                   kStartTimeout))
        << out.text();

    // Regular pings, about one a second.
    const auto pings_from = steady::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(manager.wait_for("WATCHDOG=1", 5s).empty()) << manager.seen();
    EXPECT_LT(steady::now() - pings_from, 8s);

    // The pass's next line blocks it; after its allowance the pings stop and the status says
    // why.
    ASSERT_TRUE(out.drain(false));
    ASSERT_TRUE(out.fill());
    EXPECT_FALSE(manager.wait_for("STATUS=upload pass stuck", 20s).empty()) << manager.seen();
    EXPECT_TRUE(pings_stop(manager, 4s, 20s)) << manager.seen();

    // The pipe drains, the pass goes on, the pings come back.
    out.drain(true);
    EXPECT_FALSE(manager.wait_for("WATCHDOG=1", 15s).empty()) << manager.seen();

    ASSERT_TRUE(d.send_signal(SIGINT));
    EXPECT_FALSE(manager.wait_for("STOPPING=1", 10s).empty()) << manager.seen();
    EXPECT_TRUE(exited_with(d.wait_exit(kStartTimeout), 0)) << out.text();
}

TEST(ServiceNotify, NoWatchdogIntervalMeansReadyAndStatusWithoutPings) {
    temp_dir manager_dir;
    notify_listener manager(manager_dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << strerror(errno);
    daemon_process d;
    d.start({{"NOTIFY_SOCKET", manager.path()}, {"MYSQL_TCP_PORT", "1"}});
    ASSERT_FALSE(manager.wait_for("READY=1", kStartTimeout).empty()) << manager.seen();
    ASSERT_TRUE(d.wait_until_ready(kStartTimeout));
    ASSERT_TRUE(d.send_signal(SIGINT));
    EXPECT_FALSE(manager.wait_for("STOPPING=1", 10s).empty()) << manager.seen();
    EXPECT_TRUE(exited_with(d.wait_exit(kStartTimeout), 0)) << d.output();
    EXPECT_EQ(manager.seen().find("WATCHDOG=1"), std::string::npos) << manager.seen();
}

// Beside another instance the copy ends at once with 0; it says READY=1 first, so that the
// manager takes that for a clean exit rather than a start that failed (and restarted it).
TEST(ServiceNotify, ASecondInstanceSaysReadyBeforeItsCleanExit) {
    daemon_process::Options options;
    options.name = "segup-notify-twin-" + std::to_string(getpid());
    daemon_process first(options);
    first.start({{"MYSQL_TCP_PORT", "1"}});
    ASSERT_TRUE(first.wait_until_ready(kStartTimeout)) << first.output();

    temp_dir manager_dir;
    notify_listener manager(manager_dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << strerror(errno);
    daemon_process second(options);
    second.start({{"NOTIFY_SOCKET", manager.path()}, {"MYSQL_TCP_PORT", "1"}});
    EXPECT_TRUE(exited_with(second.wait_exit(kStartTimeout), 0)) << second.output();
    EXPECT_NE(second.output().find("process is running in another place\n"), std::string::npos);
    EXPECT_EQ(manager.wait_for("READY=1", 5s),
              "READY=1\nSTATUS=another instance is running; this one ends")
        << manager.seen();
    ASSERT_TRUE(first.send_signal(SIGINT));
    EXPECT_TRUE(exited_with(first.wait_exit(kStartTimeout), 0)) << first.output();
}
