// clear_password_server: a loopback stand-in for a hostile database server. It speaks just
// enough of the MySQL client/server protocol to greet one client (offering
// mysql_native_password), take its login packet and then ask it to switch to a plugin that
// would have the client send its password as it is: mysql_clear_password, or dialog with a
// password prompt. It records every byte the client sends, so a test can check the password
// never arrives.
//
// Thread contract: one connection, served on the server's own thread; every wait is bounded
// (the thread gives up after about 30 s, and the destructor stops it within a second).
// Public methods are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class clear_password_server {
  public:
    // plugin and plugin_data make the switch request; the default asks for the clear-text
    // plugin, "dialog" with "\x04Password: " asks the dialog plugin for a password.
    explicit clear_password_server(std::string plugin = "mysql_clear_password",
                                   std::string plugin_data = "");
    ~clear_password_server();
    clear_password_server(const clear_password_server&) = delete;
    clear_password_server& operator=(const clear_password_server&) = delete;

    int port() const { return port_; }

    // Waits until the exchange is over (the client closed the connection, or gave no answer
    // for 5 s after the switch request); false when the time ran out first.
    bool wait_done(std::chrono::milliseconds timeout) const;
    // True once the switch request went out, i.e. the client's login packet arrived.
    bool asked() const;
    // Every byte the client sent so far.
    std::string received() const;

  private:
    void run();
    void serve(int fd);
    bool read_packet(int fd, std::chrono::steady_clock::time_point deadline);
    void note(const std::string& bytes);

    const std::string plugin_;
    const std::string plugin_data_;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // State below is protected by mutex_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string received_;
    bool asked_ = false;
    bool done_ = false;
};
