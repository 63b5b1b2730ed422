// The service manager's end of the notification protocol, for tests: a datagram socket the
// daemon finds through NOTIFY_SOCKET, and waits for the messages it sends. Test-only; use from
// the test's thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/unique_fd.h"

// The service manager's end: a datagram socket the daemon finds through NOTIFY_SOCKET.
class notify_listener {
  public:
    explicit notify_listener(const std::string& path);
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next message, or empty when none comes within timeout.
    std::string next(std::chrono::milliseconds timeout);

    // Reads messages until one contains what; its text, or empty at the deadline.
    std::string wait_for(const std::string& what, std::chrono::milliseconds timeout);

    // Every message read so far, each in brackets on a line of its own.
    std::string seen() const;

  private:
    std::string path_;
    unique_fd fd_;
    bool bound_ = false;
    std::vector<std::string> seen_;
};

// Reads messages until no WATCHDOG=1 came for quiet; false when pings go on until the deadline.
bool pings_stop(notify_listener& manager, std::chrono::milliseconds quiet,
                std::chrono::milliseconds timeout);
