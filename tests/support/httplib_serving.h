// httplib_serving: an httplib::Server, its routes already set, serving 127.0.0.1 at a free port
// on a thread of its own for as long as this object lives. Test-only helper, header-only.
//
// The constructor returns once the server listens (5 s at most); the destructor stops it and
// joins the thread, so it must end before the server does (declare it after the server).
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "tests/support/poll_until.h"

class httplib_serving {
  public:
    explicit httplib_serving(httplib::Server& server)
        : server_(server), port_(server.bind_to_any_port("127.0.0.1")) {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        poll_until([this] { return server_.is_running(); }, std::chrono::seconds(5),
                   std::chrono::milliseconds(5));
    }
    ~httplib_serving() {
        server_.stop();
        thread_.join();
    }
    httplib_serving(const httplib_serving&) = delete;
    httplib_serving& operator=(const httplib_serving&) = delete;

    // The port it listens on; -1 when it could not bind one.
    int port() const { return port_; }

  private:
    httplib::Server& server_;
    const int port_;
    std::thread thread_;
};
