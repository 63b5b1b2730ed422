// counting_http_sink: a loopback HTTP/1.1 server for large-body tests. It serves one request on
// 127.0.0.1 at a free port, keeps the head, and reads the body in steps without storing it:
// only its byte count and an FNV-1a 64-bit digest, so a body of many MiB costs no memory.
// Then it answers 200 with an empty body and closes. Test-only helper, header-only.
//
// Thread contract: the serving thread is its own; wait_done() and the results are safe from
// the test's thread once wait_done() returned true. Every wait is bounded (io_timeout).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/poll_until.h"

// FNV-1a over a byte range, continued from digest.
inline uint64_t Fnv1a(uint64_t digest, const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        digest ^= static_cast<unsigned char>(data[i]);
        digest *= 1099511628211ull;
    }
    return digest;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

class counting_http_sink {
  public:
    explicit counting_http_sink(std::chrono::milliseconds io_timeout = std::chrono::seconds(30))
        : io_timeout_(io_timeout) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(listen_fd_, 4) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~counting_http_sink() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    counting_http_sink(const counting_http_sink&) = delete;
    counting_http_sink& operator=(const counting_http_sink&) = delete;

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool wait_done(std::chrono::milliseconds timeout) const {
        return poll_until([this] { return done_.load(); }, timeout, std::chrono::milliseconds(5));
    }

    // Results of the one request, valid after wait_done().
    std::string head;             // request line and headers, through the empty line
    uint64_t content_length = 0;  // as announced
    uint64_t body_bytes = 0;      // as received
    uint64_t body_digest = kFnvStart;

  private:
    // Waits for fd to be readable; false on time-out or stop.
    bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    }
    void serve() {
        auto deadline = std::chrono::steady_clock::now() + io_timeout_;
        if (!readable(listen_fd_, deadline)) {
            done_ = true;
            return;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string buf(1 << 20, '\0');
        std::string pending;
        bool in_body = false;
        while (fd >= 0 && readable(fd, deadline)) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            const char* data = buf.data();
            size_t len = static_cast<size_t>(n);
            if (!in_body) {
                pending.append(data, len);
                size_t end = pending.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                head = pending.substr(0, end + 4);
                content_length = header_length(head);
                in_body = true;
                data = pending.data() + end + 4;
                len = pending.size() - end - 4;
            }
            body_bytes += len;
            body_digest = Fnv1a(body_digest, data, len);
            if (body_bytes >= content_length) {
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
                break;
            }
        }
        if (fd >= 0)
            ::close(fd);
        done_ = true;
    }
    static uint64_t header_length(const std::string& head) {
        size_t at = head.find("\r\nContent-Length: ");
        return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 18, nullptr, 10);
    }

    std::chrono::milliseconds io_timeout_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};
