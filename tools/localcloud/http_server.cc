// Socket handling of the loopback HTTP server: accept, read a request, fault or handle, answer.
#include "tools/localcloud/http_server.h"

#include "common/http_reason_phrase.h"
#include "tools/localcloud/activity_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace localcloud {
namespace {

// The time of an answer as its Date header gives it (RFC 9110 IMF-fixdate), on this host's
// clock: the daemon estimates its own clock's offset from it.
std::string http_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[64];
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Compared with the whole buffer before each further read while no blank line has been found, so
// the buffer can pass the limit by what one read adds.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr int kReadTimeoutMs = 10000;
// Applies while the buffer is empty, as between two requests; once part of a head is in,
// kReadTimeoutMs takes over.
constexpr int kIdleTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 10000;
constexpr int kMaxRequestsPerConnection = 1000;
constexpr size_t kMaxConnections = 64;

bool parse_head(const std::string& head, http_request* request) {
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target is what lies between the first and the last space. In "GET /a HTTP/1.1" these are
    // at 3 and 6, which gives the two characters "/a"; a line with a single space has both at the
    // same place and is refused.
    size_t s1 = first.find(' ');
    size_t s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    request->method = first.substr(0, s1);
    request->target = first.substr(s1 + 1, s2 - s1 - 1);
    request->version = first.substr(s2 + 1);
    if (request->version.compare(0, 5, "HTTP/") != 0 || request->target.empty())
        return false;
    // An absolute-form target is reduced to its path, which is what a device signs.
    if (request->target.compare(0, 7, "http://") == 0) {
        size_t slash = request->target.find('/', 7);
        request->target = slash == std::string::npos ? "/" : request->target.substr(slash);
    }
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        // A line without a colon or with an empty name makes the whole head malformed, which
        // serve_requests answers with 400.
        if (colon == std::string::npos || colon == 0)
            return false;
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        size_t e = value.find_last_not_of(" \t");
        // A value of blanks alone becomes empty here; calling substr with npos as its start would
        // throw.
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        request->headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

http_server::http_server(request_handler handler, fault_plan* faults, fault_log_fn fault_log,
                         size_t max_body, const tls_context* tls)
    : handler_(std::move(handler)),
      faults_(faults),
      fault_log_(std::move(fault_log)),
      max_body_(max_body),
      tls_(tls) {
    std::random_device rd;
    // Two 32-bit draws fill the 64-bit salt, so that request ids do not repeat the same sequence
    // in each run.
    reqid_salt_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

http_server::~http_server() {
    stop();
}

std::string http_server::start(int port) {
    // A failure in any step below returns with the earlier descriptors still open; stop(), which
    // the destructor also calls, closes them.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return std::string("socket: ") + std::strerror(errno);
    int one = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    }
    if (listen(listen_fd_, 64) != 0)
        return std::string("listen: ") + std::strerror(errno);
    // With port 0 the system picks the number at bind, so the real one has to be read back for
    // port().
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe must exist before the acceptor starts, because accept_loop polls its read end.
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    acceptor_ = std::thread([this] { accept_loop(); });
    return std::string();
}

void http_server::stop() {
    // The first call does the work and a later one returns at once, so the destructor may follow
    // an explicit stop(). The flag is never cleared, so a stopped server cannot serve again.
    if (stopping_.exchange(true))
        return;
    if (wake_pipe_[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(wake_pipe_[1], &byte, 1);
        (void)ignored;
    }
    // The acceptor goes first: once it is joined, nobody adds to or reaps from connections_, and
    // the list taken below is complete.
    if (acceptor_.joinable())
        acceptor_.join();
    std::list<std::unique_ptr<client_connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting the socket down wakes a thread blocked on it while keeping the descriptor
        // number reserved until that thread has been joined.
        for (auto& c : connections_)
            shutdown(c->fd, SHUT_RDWR);
        // The list is moved out so that the joins run without mutex_. A thread in pause() needs
        // that mutex to wake up, and joining it with the lock held would deadlock.
        connections.swap(connections_);
    }
    // Taking mutex_ above closes a gap: a thread that saw stopping_ false in pause() holds the
    // lock until it is really waiting, so this notification cannot come too early for it.
    stop_cv_.notify_all();
    for (auto& c : connections) {
        if (c->thread.joinable())
            c->thread.join();
        close(c->fd);
    }
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
    listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
}

void http_server::accept_loop() {
    while (!stopping_) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // The one-second limit lets finished connections be reaped even when no new ones come. The
        // byte stop() writes to the pipe ends the wait early.
        int ready = poll(p, 2, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        // Reap finished connections so that the list stays short.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                close((*it)->fd);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        if (stopping_ || ready <= 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Finished connections were removed just above and do not count. One beyond the limit is
        // closed without an answer.
        if (connections_.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        auto connection = std::make_unique<client_connection>();
        connection->fd = fd;
        client_connection* raw = connection.get();
        // The list owns the record before its thread starts, and the raw pointer stays valid until
        // the record is reaped or stop() lets it go. The thread may finish before the assignment
        // below is done, but reaping happens on this same thread and so finds it assigned.
        connections_.push_back(std::move(connection));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

bool http_server::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, so the result is negated: false means that the
    // server is stopping and the caller should give up.
    return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return stopping_.load(); });
}

std::string http_server::next_reqid() {
    // Multiplying by an odd constant is one-to-one modulo 2^64, so different counter values stay
    // different before the characters are drawn.
    uint64_t value = reqid_salt_ ^ (++reqid_counter_ * 0x9E3779B97F4A7C15ull);
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        id += kChars[value % 62];
        // Division alone would use up a 64-bit value within 11 digits, as 62^11 exceeds 2^64, and
        // the rest of the 16 would be "A". The added term feeds the later ones.
        value = value / 62 + (value % 7) * 0x1F3D5B79ull;
    }
    return id;
}

void http_server::serve(client_connection* connection) {
    server_stream stream(connection->fd, tls_ != nullptr ? tls_->get() : nullptr);
    if (stream.handshake(kReadTimeoutMs)) {
        // The number is taken after a successful handshake, so a failed one uses none up. Counting
        // before use makes the first number 1.
        serve_requests(stream, ++connection_counter_);
        stream.close_notify();
    }
    // Hang up at once so that the peer sees the end now; the accept loop closes the descriptor
    // later, which keeps stop() from touching a number the system has handed out again.
    shutdown(connection->fd, SHUT_RDWR);
    // Keep this last. The accept loop joins this thread with mutex_ held once it sees the flag, so
    // slow work after it would delay new connections, and anything that takes mutex_ would
    // deadlock.
    connection->done = true;
}

void http_server::serve_requests(server_stream& stream, uint64_t connection) {
    auto read_some = [&stream](std::string* buffer, int timeout_ms) {
        return stream.read_some(buffer, timeout_ms);
    };
    auto write_all = [&stream](const std::string& bytes) {
        return stream.write_all(bytes, kWriteTimeoutMs);
    };
    // Lives as long as the connection: a read may bring in bytes of the next request, and these
    // wait here for the next round.
    std::string buffer;
    for (int served = 0; served < kMaxRequestsPerConnection && !stopping_; ++served) {
        size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeadBytes ||
                !read_some(&buffer, buffer.empty() ? kIdleTimeoutMs : kReadTimeoutMs)) {
                return;
            }
        }
        http_request request;
        request.connection = connection;
        request.began_ms = wall_clock_ms();
        // The head is passed without its closing blank line, so its last line has no CRLF; the
        // erase below removes the four bytes of the blank line too.
        bool head_ok = parse_head(buffer.substr(0, head_end), &request);
        buffer.erase(0, head_end + 4);

        // Returns true only when the answer was written and the connection may go on, so callers
        // treat false as the order to hang up.
        auto answer = [&](const http_response& response, bool keep_alive) {
            std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                               http_reason_phrase(response.status) + "\r\n";
            text += "Content-Type: application/json\r\n";
            text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            text += "X-Reqid: " + next_reqid() + "\r\n";
            text += "Date: " + http_date_now() + "\r\n";
            for (const auto& h : response.headers)
                text += h.first + ": " + h.second + "\r\n";
            text += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
            text += response.body;
            return write_all(text) && keep_alive;
        };
        // A refusal closes the connection because the request's body has not been consumed; its
        // bytes would otherwise be read as the next head.
        auto refuse = [&](int status, const std::string& why) {
            answer(http_response{status, json_error_body(why), {}}, false);
        };
        if (!head_ok)
            return refuse(400, "malformed request head");
        if (request.header("Transfer-Encoding")) {
            return refuse(501, "only Content-Length bodies are accepted");
        }
        size_t length = 0;
        if (auto value = request.header("Content-Length")) {
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so an older value
            // would look like a failure.
            errno = 0;
            unsigned long long parsed = std::strtoull(value->c_str(), &end, 10);
            // The whole value must be a number: "12x" stops at the x. The minus sign needs its own
            // test because strtoull accepts it and wraps the result.
            if (value->empty() || *end != '\0' || errno != 0 || (*value)[0] == '-') {
                return refuse(400, "bad Content-Length");
            }
            // Checked before the rest of the body is read, and in the wide type before the cast to
            // size_t.
            if (parsed > max_body_)
                return refuse(413, "body larger than this store accepts");
            length = static_cast<size_t>(parsed);
        }

        const bool faultable = request.path() != kControlPath;
        // A control request does not call next(), so it uses up no planned fault. Neither does a
        // request refused above.
        request_fault fault = faultable ? faults_->next() : request_fault();
        // The delay comes before the body is read and goes with whatever action the fault has,
        // even none.
        if (fault.delay_ms > 0 && !pause(fault.delay_ms))
            break;
        if (fault.action == fault_action::kCut) {
            // Take about half of the body, then hang up as a broken network would.
            size_t half = length / 2;
            while (buffer.size() < half && read_some(&buffer, kReadTimeoutMs)) {
            }
            fault_log_(request, fault);
            break;
        }
        // Sent after the length check, so that a client which waits for it does not send a body
        // that would be refused.
        if (length > 0 && lower(request.header("Expect").value_or("")) == "100-continue") {
            if (!write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                break;
        }
        while (buffer.size() < length) {
            if (!read_some(&buffer, kReadTimeoutMs)) {
                return;
            }
        }
        // Exactly `length` bytes belong to this request; what follows them stays in the buffer as
        // the start of the next one.
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        std::string connection_header = lower(request.header("Connection").value_or(""));
        // HTTP/1.1 stays open unless told "close"; other versions close unless told "keep-alive".
        bool keep_alive = request.version == "HTTP/1.1" ? connection_header != "close"
                                                        : connection_header == "keep-alive";
        // Unlike a cut, a drop happens after the whole body has been received: the client has sent
        // everything and gets no answer.
        if (fault.action == fault_action::kDrop) {
            fault_log_(request, fault);
            break;
        }
        if (fault.action == fault_action::kGarbage) {
            fault_log_(request, fault);
            static const char kGarbage[] =
                "\x01\x7f"
                "NOT-HTTP garbage \xff\xfe\r\n\r\n";
            write_all(std::string(kGarbage, sizeof kGarbage - 1));
            break;
        }
        if (fault.action == fault_action::kStatus) {
            fault_log_(request, fault);
            // The body has been consumed by now, so after this answer the connection can carry the
            // next request.
            if (!answer(http_response{fault.status, json_error_body("injected fault"), {}},
                        keep_alive)) {
                break;
            }
            continue;
        }
        if (!answer(handler_(request), keep_alive))
            break;
    }
}

}  // namespace localcloud
