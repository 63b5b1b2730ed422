#include "service/signal_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

constexpr char kInterrupt = 'I';
constexpr char kHangup = 'H';
constexpr char kQuit = 'Q';

// The pipe outlives every relay: a handler may run at any moment until the process ends, and
// a closed descriptor could be reused for another file. Written once before the handlers are
// installed.
int g_pipe_read = -1;
int g_pipe_write = -1;

extern "C" void relay_signal(int sig) {
    int saved_errno = errno;
    char byte = sig == SIGINT ? kInterrupt : kHangup;
    // Non-blocking: with the pipe full the relay already has plenty to wake up for.
    ssize_t written = write(g_pipe_write, &byte, 1);
    (void)written;
    errno = saved_errno;
}

bool open_pipe() {
    if (g_pipe_write >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_pipe_read = fds[0];
    g_pipe_write = fds[1];
    return true;
}

bool install_handler(int sig) {
    struct sigaction action {};
    action.sa_handler = relay_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

signal_relay::signal_relay(std::function<void()> on_interrupt, std::function<void()> on_hangup)
    : on_interrupt_(std::move(on_interrupt)), on_hangup_(std::move(on_hangup)) {}

signal_relay::~signal_relay() {
    if (!thread_.joinable())
        return;
    // Bounded: a pipe too full to take the byte at once drains while the thread reads.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (write(g_pipe_write, &kQuit, 1) == 1)
            break;
        usleep(1000);
    }
    thread_.join();
}

bool signal_relay::install() {
    if (thread_.joinable() || !open_pipe())
        return false;
    thread_ = std::thread([this] { run(g_pipe_read); });
    if (install_handler(SIGINT) && install_handler(SIGHUP))
        return true;
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    return false;
}

void signal_relay::run(int read_fd) {
    for (;;) {
        char byte = 0;
        ssize_t n = read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || byte == kQuit)
            return;
        if (byte == kInterrupt) {
            on_interrupt_();
        } else if (byte == kHangup) {
            on_hangup_();
        }
    }
}
