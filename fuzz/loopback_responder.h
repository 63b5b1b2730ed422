// loopback_responder: a minimal HTTP/1.1 responder on 127.0.0.1 for the response-copy fuzzer.
// It accepts one connection at a time on its own thread, reads one request (head and any
// Content-Length body), writes the raw reply set last, and closes. Every socket wait is bounded
// (2 s); the destructor stops the thread. set_reply and port are safe from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class loopback_responder {
  public:
    loopback_responder();
    ~loopback_responder();
    loopback_responder(const loopback_responder&) = delete;
    loopback_responder& operator=(const loopback_responder&) = delete;

    // False when no listening socket could be had.
    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // The exact bytes written to every following connection.
    void set_reply(std::string raw);

  private:
    void run();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // State below is protected by mutex_.
    std::mutex mutex_;
    std::string reply_;
};
