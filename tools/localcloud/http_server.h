// A small HTTP/1.1 server on 127.0.0.1 for one service, plain or over TLS: one thread accepts,
// one thread per connection (at most 64) reads requests with Content-Length bodies, keeps
// connections alive (each request tells the number of the connection it came on), and
// applies the service's fault_plan before handing a request to the handler. Requests to
// kControlPath are never faulted. start() and stop() from one owner thread; the handler and the
// fault log run on connection threads and must be safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/localcloud/fault_plan.h"
#include "tools/localcloud/http_message.h"
#include "tools/localcloud/tls_stream.h"

namespace localcloud {

inline constexpr const char* kControlPath = "/__control";

class http_server {
  public:
    using request_handler = std::function<http_response(const http_request&)>;
    // Told of every request that met a fault instead of the handler.
    using fault_log_fn = std::function<void(const http_request&, const request_fault&)>;

    // tls: null for plain http, else the certificate every connection's handshake presents
    // (owned by the caller, alive until stop()).
    http_server(request_handler handler, fault_plan* faults, fault_log_fn fault_log,
                size_t max_body, const tls_context* tls);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts serving. Empty on success, else why not.
    std::string start(int port);
    int port() const { return port_; }
    // Closes the listener and every connection, then waits for all threads.
    void stop();

  private:
    struct client_connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void serve(client_connection* connection);
    void serve_requests(server_stream& stream, uint64_t connection);
    // Waits up to `ms` unless the server is stopping; true when the wait ran its full time.
    bool pause(int ms);
    std::string next_reqid();

    request_handler handler_;
    fault_plan* faults_;
    fault_log_fn fault_log_;
    size_t max_body_;
    const tls_context* tls_;
    std::atomic<uint64_t> connection_counter_{0};
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> reqid_counter_{0};
    uint64_t reqid_salt_ = 0;

    std::mutex mutex_;
    std::condition_variable stop_cv_;
    // State below is protected by mutex_.
    std::list<std::unique_ptr<client_connection>> connections_;
};

}  // namespace localcloud
