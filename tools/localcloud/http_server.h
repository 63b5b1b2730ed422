// A small HTTP/1.1 server on 127.0.0.1 for one service, plain or over TLS: one thread accepts,
// one thread per connection (at most 64) reads requests with Content-Length bodies, keeps
// connections alive (each request tells the number of the connection it came on), and
// applies the service's FaultPlan before handing a request to the handler. Requests to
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

class HttpServer {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Told of every request that met a fault instead of the handler.
    using FaultLog = std::function<void(const HttpRequest&, const Fault&)>;

    // tls: null for plain http, else the certificate every connection's handshake presents
    // (owned by the caller, alive until stop()).
    HttpServer(Handler handler, FaultPlan* faults, FaultLog fault_log, size_t max_body,
               const TlsContext* tls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts serving. Empty on success, else why not.
    std::string start(int port);
    int port() const { return port_; }
    // Closes the listener and every connection, then waits for all threads.
    void stop();

  private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void serve(Connection* connection);
    void serve_requests(ServerStream& stream, uint64_t connection);
    // Waits up to `ms` unless the server is stopping; true when the wait ran its full time.
    bool pause(int ms);
    std::string next_reqid();

    Handler handler_;
    FaultPlan* faults_;
    FaultLog fault_log_;
    size_t max_body_;
    const TlsContext* tls_;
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
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace localcloud
