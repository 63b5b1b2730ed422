// inotify on the recording directory, and an eventfd that ends the wait. The event thread of
// the upload cycle reads; stop() writes the eventfd from the thread that ends the cycle.
#include "pipeline/directory_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/errno_text.h"

directory_events::directory_events(const std::string& dir)
    : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
    if (!inotify_) {
        problem_ = "inotify: " + errno_text(errno);
        return;
    }
    if (!stop_) {
        problem_ = "eventfd: " + errno_text(errno);
        return;
    }
    const uint32_t mask =
        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (inotify_add_watch(inotify_.get(), dir.c_str(), mask) < 0) {
        problem_ = "inotify watch on " + dir + ": " + errno_text(errno);
    }
}

directory_events::batch directory_events::wait() {
    batch out;
    if (!working()) {
        out.stopped = true;
        return out;
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
        return out;  // EINTR: the caller waits again
    }
    if ((fds[1].revents & POLLIN) != 0) {
        out.stopped = true;
        return out;
    }
    // Room for many events at once; a name is at most NAME_MAX bytes.
    alignas(inotify_event) char buffer[64 * 1024];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EAGAIN: all read
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                out.overflowed = true;
            }
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                out.watch_gone = true;
            }
            if ((event.mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0 && event.len > 0 &&
                (event.mask & IN_ISDIR) == 0) {
                out.finished.emplace_back(name);  // the kernel pads the name with NULs
            }
        }
    }
    return out;
}

void directory_events::stop() {
    if (stop_) {
        const uint64_t one = 1;
        // The counter cannot overflow from these few writes; a failed write leaves the
        // caller's join to wait for the next event, which stop() is only used before.
        [[maybe_unused]] const ssize_t n = write(stop_.get(), &one, sizeof one);
    }
}
