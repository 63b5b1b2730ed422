// raw_http_server: a loopback HTTP/1.1 server for tests. It listens on 127.0.0.1 at a free
// port, serves one connection at a time on its own thread, records every request's raw bytes
// and answers from a per-test script of replies, which may also be faults (close without
// answering, reset, close in the middle of the request body, answer slowly or never, garbage).
// Each connection carries one request; every answer closes the connection.
//
// Thread contract: all public methods are safe from any thread. Every wait is bounded: the
// server gives up on a connection after io_timeout (default 10 s) and the destructor stops
// the thread within about a second.
//
//   raw_http_server server;
//   server.push_reply(raw_http_reply::with_status(201, "created"));
//   ... send a request to server.url("/upload") ...
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
//   raw_http_request got = server.requests()[0];
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

enum class RawHttpFault {
    kNone,               // answer normally
    kCloseWithoutReply,  // read the whole request, then close without a byte
    kReset,              // read the whole request, then reset the connection (RST)
    kCloseMidBody,       // read the head and close_after_body_bytes of the body, then close
    kNeverReply,         // read the request, then hold the connection open without answering
    kGarbage,            // read the request, send garbage_bytes, close
};

// One scripted answer. Without a Content-Length header of its own, a non-chunked reply gets
// one for its body.
struct raw_http_reply {
    int status = 200;
    std::string reason;  // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;                // send body with Transfer-Encoding: chunked ...
    size_t chunk_size = 7;               // ... in chunks of this many bytes
    std::chrono::milliseconds delay{0};  // wait this long after the request before answering
    RawHttpFault fault = RawHttpFault::kNone;
    size_t close_after_body_bytes = 0;  // kCloseMidBody
    std::string garbage_bytes = std::string("\x01\xff not http at all\r\n\r\n", 23);  // kGarbage

    static raw_http_reply with_status(int status, std::string body = "");
    static raw_http_reply with_fault(RawHttpFault fault);
};

// One request as received. raw holds every byte read on the connection, even when the request
// was cut short; the parsed fields are filled as far as the bytes allowed.
struct raw_http_request {
    std::string raw;
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order, as sent
    std::string body;                                          // decoded (chunked transfer removed)
    bool complete = false;                                     // head and whole body were read

    // Value of the first header with this name (compared without case); "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // How many times a header with this name was sent.
    size_t header_count(const std::string& name) const;
};

// A loopback port with nothing listening on it (bound, read, closed again), for tests of
// refused connections.
int closed_loopback_port();

class raw_http_server {
  public:
    explicit raw_http_server(std::chrono::milliseconds io_timeout = std::chrono::seconds(10));
    ~raw_http_server();
    raw_http_server(const raw_http_server&) = delete;
    raw_http_server& operator=(const raw_http_server&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "/") const;

    // Replies are used in the order pushed, one per connection; when the script is empty the
    // default reply (200 with an empty body unless changed) answers.
    void push_reply(raw_http_reply reply);
    void set_default_reply(raw_http_reply reply);

    // A copy of the requests recorded so far, in arrival order.
    std::vector<raw_http_request> requests() const;
    // Waits until at least n requests were recorded; false when the time ran out.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far.
    size_t connection_count() const;

  private:
    void run();
    void serve(int fd);
    raw_http_reply next_reply();
    void record(raw_http_request request);
    bool stopping() const { return stop_.load(); }

    std::chrono::milliseconds io_timeout_;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};  // a byte on the pipe wakes the thread to stop
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // State below is protected by mutex_.
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::deque<raw_http_reply> script_;
    raw_http_reply default_reply_;
    std::vector<raw_http_request> requests_;
    size_t connections_ = 0;
};
