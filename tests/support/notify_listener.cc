// The notify socket of the tests' service manager.
#include "tests/support/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

notify_listener::notify_listener(const std::string& path) : path_(path) {
    // A failed socket() or bind() does not throw; the outcome stays in bound_, which the test has
    // to check through bound().
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte short of sun_path, so the name stays
    // terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ =
        fd_.get() >= 0 && bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string notify_listener::next(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as an empty string.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return std::string();
    char buf[4096];
    // One recv takes one whole datagram, so messages are not joined; what exceeds the buffer is
    // dropped by the kernel.
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string notify_listener::wait_for(const std::string& what, std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    while (steady::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        // The cast rounds down, so the last fraction of a millisecond becomes 0; raising it to 1
        // ms makes poll wait instead of letting the loop spin until the deadline.
        std::string m = next(std::max(left, 1ms));
        // A message that does not match is consumed all the same: a later wait_for cannot find it,
        // only seen() still shows it.
        seen_.push_back(m);
        if (m.find(what) != std::string::npos)
            return m;
    }
    return std::string();
}

std::string notify_listener::seen() const {
    std::string all;
    for (const std::string& m : seen_)
        all += "[" + m + "]\n";
    return all;
}

// Reads messages until no WATCHDOG=1 came for quiet; false when pings go on until the deadline.
bool pings_stop(notify_listener& manager, std::chrono::milliseconds quiet,
                std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    // Quiet is counted from the call, so a daemon that sends no ping at all gives true once quiet
    // has passed; timeout must be longer than quiet for that to happen.
    auto last_ping = steady::now();
    while (steady::now() < deadline) {
        if (steady::now() - last_ping >= quiet)
            return true;
        // Short waits bring the quiet check round about every 100 ms. With quiet at 300 ms and the
        // last ping read at 250 ms, the first check at or after 550 ms answers true.
        if (manager.wait_for("WATCHDOG=1", 100ms).empty())
            continue;
        last_ping = steady::now();
    }
    return false;
}
