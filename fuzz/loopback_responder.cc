// Loopback responder of the response-copy fuzzer (see loopback_responder.h).
#include "fuzz/loopback_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"

namespace {

// Listens on a loopback port and answers each connection with the raw bytes last given to
// set_reply, whatever the request says. One background thread accepts and serves connections in
// turn; the reply text, shared with the caller's thread, is guarded by a mutex. A connection gets
// its reply after its request has been read, then is closed.
constexpr int kWaitMs = 2000;
constexpr size_t kMaxRequest = 1 << 20;

bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    // An error or hang-up also makes poll return 1, so the recv or send that follows is what
    // detects it.
    return poll(&p, 1, kWaitMs) == 1;
}

// Bytes of body the request head announces (0 without Content-Length).
size_t content_length(const std::string& head) {
    const char kName[] = "\r\ncontent-length:";
    std::string lower = head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(kName);
    if (at == std::string::npos)
        return 0;
    // Lowercasing keeps every offset, so a position found in lower also fits head; the - 1 leaves
    // out the name's NUL.
    return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
}

}  // namespace

loopback_responder::loopback_responder() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return;
    }
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

loopback_responder::~loopback_responder() {
    stop_.store(true);
    // Joined before the close, because run() still polls and accepts on listen_fd_.
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void loopback_responder::set_reply(std::string raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(raw);
}

void loopback_responder::run() {
    while (!stop_.load()) {
        // A short poll so that the destructor is never kept waiting long.
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            serve(fd);
    }
}

void loopback_responder::serve(int raw_fd) {
    unique_fd fd(raw_fd);
    std::string request;
    char chunk[4096];
    size_t head_end = std::string::npos;
    while (request.size() < kMaxRequest) {
        // The 4 is the blank line's CRLFCRLF: a 60-byte head announcing 5 body bytes is complete
        // at 69.
        if (head_end != std::string::npos &&
            request.size() >= head_end + 4 + content_length(request.substr(0, head_end)))
            break;
        if (!wait_for(fd.get(), POLLIN))
            return;
        const ssize_t n = recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        request.append(chunk, static_cast<size_t>(n));
        // Searches everything received so far, so a terminator split between two reads is found.
        if (head_end == std::string::npos)
            head_end = request.find("\r\n\r\n");
    }
    std::string reply;
    {
        // Copied so that a slow client cannot block set_reply.
        std::lock_guard<std::mutex> lock(mutex_);
        reply = reply_;
    }
    size_t sent = 0;
    while (sent < reply.size()) {
        if (!wait_for(fd.get(), POLLOUT))
            return;
        const ssize_t n = send(fd.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd.get(), SHUT_WR);
}
