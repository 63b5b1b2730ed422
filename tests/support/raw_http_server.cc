// raw_http_server: one listening socket and one thread that serves connections one after
// another. Every blocking step polls the connection together with a wake-up pipe and a
// deadline, so neither a silent client nor a stopping test can hang the thread.
#include "tests/support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/http_reason_phrase.h"
#include "common/unique_fd.h"

namespace {

using test_clock = std::chrono::steady_clock;

// Reads from one connection into raw, never past the deadline or once the server stops.
class connection_reader {
  public:
    connection_reader(int fd, int wake_fd, test_clock::time_point deadline, std::string& raw)
        : fd_(fd), wake_fd_(wake_fd), deadline_(deadline), raw_(raw) {}

    // Ensures n unread bytes after pos are buffered.
    bool need(size_t n) {
        // One read may bring more than was asked for; the surplus stays in raw_ after pos for the
        // next call.
        while (raw_.size() < pos + n) {
            if (!read_more())
                return false;
        }
        return true;
    }
    // The next CRLF-terminated line, without its CRLF.
    bool line(std::string& out, size_t cap) {
        for (;;) {
            // The search starts again at pos after each read, so a CRLF split between two reads is
            // still found.
            size_t end = raw_.find("\r\n", pos);
            if (end != std::string::npos) {
                out = raw_.substr(pos, end - pos);
                pos = end + 2;
                return true;
            }
            // The cap is tested only while no CRLF is buffered. It stops a peer that sends an
            // endless line from growing raw_ until the deadline.
            if (raw_.size() - pos > cap || !read_more())
                return false;
        }
    }
    // Moves n buffered-or-arriving bytes to out.
    bool take(size_t n, std::string& out) {
        // All or nothing: when fewer than n bytes arrive, out and pos stay unchanged, while the
        // bytes that did come remain in raw_.
        if (!need(n))
            return false;
        out.append(raw_, pos, n);
        pos += n;
        return true;
    }
    // Waits until the peer closes or the deadline passes, discarding what it sends.
    void drain() {
        while (read_more()) {
        }
    }
    // Index of the first unread byte in raw_. Consumed bytes are not erased, which is how
    // request.raw ends up holding everything received.
    size_t pos = 0;

  private:
    bool read_more() {
        for (;;) {
            // Worked out anew on each turn, so interrupted or empty polls do not extend the
            // deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                              test_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            // Waits are cut into slices of at most a second; a slice that runs out just goes round
            // the loop again.
            int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR)
                return false;
            // Looked at before the connection, so a stop wins even when data is waiting. After
            // EINTR both revents are still 0 and the loop polls again.
            if (fds[1].revents != 0)
                return false;  // stopping
            if (ready <= 0 || fds[0].revents == 0)
                continue;
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // 0 means the peer closed its side, a negative value an error; both end the reading.
            if (n <= 0)
                return false;
            raw_.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    int fd_;
    int wake_fd_;
    test_clock::time_point deadline_;
    std::string& raw_;
};

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    // Text of nothing but blanks has no first character to start from, so it becomes empty here.
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Parses what arrives on the connection into request; false when it was cut short.
bool read_request(connection_reader& in, raw_http_request& request, const raw_http_reply& reply) {
    constexpr size_t kMaxLine = 65536;
    std::string line;
    if (!in.line(line, kMaxLine))
        return false;
    // Splitting at the first and the last space keeps spaces inside the target: "GET /a b
    // HTTP/1.1" gives the target "/a b". A line with a single space has sp1 == sp2 and is refused.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return false;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    for (;;) {
        if (!in.line(line, kMaxLine))
            return false;
        if (line.empty())
            break;
        size_t colon = line.find(':');
        // A header line without a colon is skipped rather than failing the request; it can still
        // be seen in raw.
        if (colon == std::string::npos)
            continue;
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    bool mid_body = reply.fault == RawHttpFault::kCloseMidBody;
    // SIZE_MAX stands for no limit, so the same comparisons serve the replies that read the whole
    // body.
    size_t body_limit = mid_body ? reply.close_after_body_bytes : SIZE_MAX;
    // Chunked coding is tested first, so a Content-Length sent along with it is ignored.
    if (iequals(request.header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            if (!in.line(line, kMaxLine))
                return false;
            // strtoul stops at the first character that is not a hex digit, so a chunk extension
            // is passed over: "1a;x=y" gives 26.
            size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0)
                return in.line(line, kMaxLine);  // the empty trailer line
            // The subtraction cannot wrap, because body never grows past body_limit. With a limit
            // of 10 and two chunks of 7, the first is taken whole; for the second 7 > 3, so 3 more
            // bytes are read and the request ends as incomplete.
            if (size > body_limit - request.body.size()) {
                in.take(body_limit - request.body.size(), request.body);
                return false;
            }
            // The extra line() consumes the CRLF that follows the chunk's data; without it the
            // next size line would read as empty.
            if (!in.take(size, request.body) || !in.line(line, kMaxLine))
                return false;
        }
    }
    // Without a Content-Length the length is 0 and take() succeeds at once, so a request with no
    // body is complete after its head.
    size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
    if (length > body_limit) {
        in.take(body_limit, request.body);
        return false;
    }
    return in.take(length, request.body);
}

bool send_all(int fd, int wake_fd, test_clock::time_point deadline, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - test_clock::now());
        if (left.count() <= 0)
            return false;
        // Same pattern as read_more(): poll for room in the socket and for the stop byte together,
        // in slices of up to a second.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (fds[1].revents != 0)
            return false;
        if (ready <= 0 || fds[0].revents == 0)
            continue;
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would otherwise end
        // the whole test process by default. send may take only part of the data, hence the
        // running offset.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sleeps up to delay; returns early when the server stops.
void pause_unless_stopping(int wake_fd, std::chrono::milliseconds delay) {
    auto until = test_clock::now() + delay;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - test_clock::now());
        if (left.count() <= 0)
            return;
        pollfd fd = {wake_fd, POLLIN, 0};
        // The wake byte is left in the pipe for the other waits to see. A delay of 2500 ms becomes
        // polls of about 1000, 1000 and 500 ms.
        if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 1000))) > 0)
            return;
    }
}

std::string encode_reply(const raw_http_reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? http_reason_phrase(reply.status) : reply.reason) +
                      "\r\n";
    // Headers set by the test go out as they are and suppress the generated ones, so a reply can
    // carry a Content-Length that differs from its body.
    bool has_length = false;
    bool has_connection = false;
    for (const auto& header : reply.headers) {
        out += header.first + ": " + header.second + "\r\n";
        has_length = has_length || iequals(header.first, "Content-Length");
        has_connection = has_connection || iequals(header.first, "Connection");
    }
    if (!has_connection)
        out += "Connection: close\r\n";
    if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // At least 1, or a chunk_size of 0 would keep the loop below from advancing.
        size_t step = std::max<size_t>(reply.chunk_size, 1);
        for (size_t at = 0; at < reply.body.size(); at += step) {
            size_t n = std::min(step, reply.body.size() - at);
            char size[32];
            // Chunk sizes are written in hex. "hello world" in chunks of 7 becomes "7", "hello w",
            // "4", "orld", then the closing "0" chunk; an empty body sends just that last one.
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size + reply.body.substr(at, n) + "\r\n";
        }
        return out + "0\r\n\r\n";
    }
    if (!has_length)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    return out + "\r\n" + reply.body;
}

}  // namespace

raw_http_reply raw_http_reply::with_status(int status, std::string body) {
    raw_http_reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

raw_http_reply raw_http_reply::with_fault(RawHttpFault fault) {
    raw_http_reply reply;
    reply.fault = fault;
    return reply;
}

std::string raw_http_request::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.first, name))
            return h.second;
    }
    return "";
}

bool raw_http_request::has_header(const std::string& name) const {
    return header_count(name) > 0;
}

size_t raw_http_request::header_count(const std::string& name) const {
    return static_cast<size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

raw_http_server::raw_http_server(std::chrono::milliseconds io_timeout) : io_timeout_(io_timeout) {
    // The pipe comes first because the thread and the destructor both rely on it.
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The destructor does not run when a constructor throws, so the descriptors opened so far
        // are closed by hand.
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        ::close(wake_fds_[0]);
        ::close(wake_fds_[1]);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, in the body: by now the descriptors are ready and mutex_, script_ and the
    // other members declared after thread_ are built, so run() may use them.
    thread_ = std::thread([this] { run(); });
}

raw_http_server::~raw_http_server() {
    // Set before the byte is written, so that run(), once woken, finds stopping() true. The byte
    // is not read back, which keeps the pipe readable for every later poll. The descriptors are
    // closed after the join because the thread still uses them until then.
    stop_ = true;
    char byte = 1;
    (void)!::write(wake_fds_[1], &byte, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fds_[0]);
    ::close(wake_fds_[1]);
}

std::string raw_http_server::url(const std::string& path) const {
    // path is appended unchanged, so it needs its own leading slash.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void raw_http_server::push_reply(raw_http_reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
}

void raw_http_server::set_default_reply(raw_http_reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_reply_ = std::move(reply);
}

std::vector<raw_http_request> raw_http_server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool raw_http_server::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked under mutex_ before the first wait, so requests recorded before the
    // call count too.
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t raw_http_server::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

raw_http_reply raw_http_server::next_reply() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The default reply is copied and stays for further connections, while a scripted one is moved
    // out and used up.
    if (script_.empty())
        return default_reply_;
    raw_http_reply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

void raw_http_server::record(raw_http_request request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    recorded_.notify_all();
}

void raw_http_server::run() {
    while (!stopping()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, 1000);
        // A wake-up goes back to the loop condition, which ends the thread; a plain timeout or a
        // poll error just polls again.
        if (ready <= 0 || fds[1].revents != 0)
            continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before serving, so connection_count() includes the connection in progress
            // and those that send nothing.
            ++connections_;
        }
        // Runs to its end before the next accept; further clients wait in the listen queue
        // meanwhile.
        serve(fd);
    }
}

void raw_http_server::serve(int raw_fd) {
    unique_fd fd(raw_fd);
    const int wake = wake_fds_[0];
    // One deadline covers reading, the reply's delay and sending. A delay that uses up io_timeout_
    // therefore leaves no time to send anything.
    const auto deadline = test_clock::now() + io_timeout_;
    // Taken before reading because kCloseMidBody changes how much is read; a connection that sends
    // nothing uses up its scripted reply as well.
    raw_http_reply reply = next_reply();
    raw_http_request request;
    connection_reader in(fd.get(), wake, deadline, request.raw);
    request.complete = read_request(in, request, reply);
    // Recorded before answering, so a client that has its reply can already find its request in
    // requests(). A connection without a single byte is counted but not recorded.
    if (!request.raw.empty())
        record(request);

    switch (reply.fault) {
        case RawHttpFault::kNone:
            // complete is not consulted here: a request that was cut short or malformed still gets
            // the reply if time is left.
            pause_unless_stopping(wake, reply.delay);
            if (send_all(fd.get(), wake, deadline, encode_reply(reply))) {
                ::shutdown(fd.get(), SHUT_WR);
            }
            break;
        case RawHttpFault::kCloseWithoutReply:
        case RawHttpFault::kCloseMidBody:
            // Nothing to send: fd closes the connection when serve() returns. For kCloseMidBody
            // the cut itself was already made in read_request().
            break;
        case RawHttpFault::kReset: {
            linger hard{1, 0};  // closing with a zero linger time sends RST
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        case RawHttpFault::kNeverReply: {
            // A buffer of its own keeps late bytes out of the request; the deadline is still the
            // connection's.
            std::string ignored;
            connection_reader(fd.get(), wake, deadline, ignored).drain();
            break;
        }
        case RawHttpFault::kGarbage:
            pause_unless_stopping(wake, reply.delay);
            send_all(fd.get(), wake, deadline, reply.garbage_bytes);
            break;
    }
}

int closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port was bound but never put into listening, so a connection to it is refused. Nothing
    // reserves it after the close, and another socket may be given it later.
    return ntohs(addr.sin_port);
}
