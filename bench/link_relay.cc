// bench_link_relay: the benchmark's emulated wide-area link, in user space because the test
// machines' kernels have no netem queueing discipline. It listens on loopback ports and relays
// each connection to a loopback port of the real server; every byte reaches the other side one
// one-way delay after the link let it go, and each direction of the link carries at most the
// given rate, shared by all its connections (bytes leave in the order they arrived at the
// relay). A connection's close travels the same way. The relay accepts a connection at once,
// so opening one costs no round trip here (the daemon keeps its connections open, so this
// touches one exchange per connection). Benchmark use only; it runs until
// killed. One thread accepts per listening port; each connection has two threads per
// direction (one reads and stamps the bytes, one writes them out when due).
//
//   bench_link_relay DELAY_MS RATE_MBIT LISTEN_PORT:TARGET_PORT...
//
// e.g. bench_link_relay 50 50 9880:9780 9881:9781 gives a link of 100 ms round trip and
// 50 Mbit/s each way in front of the servers on ports 9780 and 9781.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kReadStep = 16 * 1024;
// Bytes one direction of one connection may hold in the relay: far above the link's
// bandwidth-delay product (50 Mbit/s x 100 ms = 625 KB), so the relay itself never limits.
constexpr size_t kMaxQueued = 4 << 20;

// One direction of the link, shared by every connection.
class link_direction {
  public:
    link_direction(std::chrono::nanoseconds delay, double bytes_per_second)
        : delay_(delay), ns_per_byte_(1e9 / bytes_per_second) {}

    // When bytes read now are delivered: after the link carried everything before them, at
    // its rate, plus the one-way delay.
    clock_type::time_point due(size_t bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const clock_type::time_point now = clock_type::now();
        if (free_at_ < now)
            free_at_ = now;
        free_at_ += std::chrono::nanoseconds(
            static_cast<int64_t>(static_cast<double>(bytes) * ns_per_byte_));
        return free_at_ + delay_;
    }

  private:
    const std::chrono::nanoseconds delay_;
    const double ns_per_byte_;
    std::mutex mutex_;
    clock_type::time_point free_at_{};  // under mutex_
};

// One direction of one connection: bytes read from `from`, written to `to` when due.
class pipe_half {
  public:
    pipe_half(int from, int to, link_direction* link) : from_(from), to_(to), link_(link) {}
    ~pipe_half() { join(); }
    void start() {
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    void join() {
        if (reader_.joinable())
            reader_.join();
        if (writer_.joinable())
            writer_.join();
    }
    bool done() const { return done_.load(); }

  private:
    struct chunk {
        clock_type::time_point due;
        std::string bytes;  // empty: the end of the stream
    };

    void read_loop() {
        std::string buffer(kReadStep, '\0');
        for (;;) {
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return queued_ < kMaxQueued || failed_; });
            if (failed_)
                break;
            const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
            queue_.push_back({link_->due(got), buffer.substr(0, got)});
            queued_ += got;
            wake_.notify_all();
            if (got == 0)
                return;
        }
    }

    void write_loop() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty(); });
            chunk c = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= c.bytes.size();
            wake_.notify_all();
            lock.unlock();
            std::this_thread::sleep_until(c.due);
            if (c.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                break;
            }
            size_t sent = 0;
            while (sent < c.bytes.size()) {
                const ssize_t n =
                    ::send(to_, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            if (sent < c.bytes.size()) {
                // The receiver is gone: stop reading this direction too.
                ::shutdown(from_, SHUT_RD);
                lock.lock();
                failed_ = true;
                wake_.notify_all();
                break;
            }
        }
        done_ = true;
    }

    const int from_;
    const int to_;
    link_direction* const link_;
    std::thread reader_;
    std::thread writer_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<chunk> queue_;  // under mutex_
    size_t queued_ = 0;        // under mutex_
    bool failed_ = false;      // under mutex_
};

class relayed_connection {
  public:
    relayed_connection(unique_fd client, unique_fd server, link_direction* up, link_direction* down)
        : client_(std::move(client)),
          server_(std::move(server)),
          up_(client_.get(), server_.get(), up),
          down_(server_.get(), client_.get(), down) {
        up_.start();
        down_.start();
    }
    bool done() const { return up_.done() && down_.done(); }

  private:
    unique_fd client_;
    unique_fd server_;
    pipe_half up_;  // destroyed (joined) before the sockets close
    pipe_half down_;
};

unique_fd listen_on(int port) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        std::perror("bench_link_relay: listen");
        std::exit(1);
    }
    return fd;
}

unique_fd connect_to(int port) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fd.reset();
    return fd;
}

void no_delay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void accept_loop(int listen_port, int target_port, link_direction* up, link_direction* down) {
    const unique_fd listener = listen_on(listen_port);
    std::list<std::unique_ptr<relayed_connection>> connections;
    for (;;) {
        unique_fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0)
            continue;
        for (auto it = connections.begin(); it != connections.end();)
            it = (*it)->done() ? connections.erase(it) : std::next(it);
        unique_fd server = connect_to(target_port);
        if (server.get() < 0)
            continue;  // the client sees its connection closed
        no_delay(client.get());
        no_delay(server.get());
        connections.push_back(
            std::make_unique<relayed_connection>(std::move(client), std::move(server), up, down));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_link_relay DELAY_MS RATE_MBIT LISTEN_PORT:TARGET_PORT...\n"
                     "  relays loopback connections, each byte DELAY_MS ms late one way, each\n"
                     "  direction paced to RATE_MBIT Mbit/s shared by all connections\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const auto delay = std::chrono::milliseconds(std::atol(argv[1]));
    const double bytes_per_second = std::atof(argv[2]) * 1e6 / 8;
    if (bytes_per_second <= 0) {
        std::fprintf(stderr, "bench_link_relay: the rate must be above 0\n");
        return 2;
    }
    link_direction up(delay, bytes_per_second);
    link_direction down(delay, bytes_per_second);
    std::vector<std::thread> acceptors;
    for (int i = 3; i < argc; ++i) {
        int listen_port = 0;
        int target_port = 0;
        if (std::sscanf(argv[i], "%d:%d", &listen_port, &target_port) != 2) {
            std::fprintf(stderr, "bench_link_relay: not LISTEN_PORT:TARGET_PORT: %s\n", argv[i]);
            return 2;
        }
        acceptors.emplace_back(accept_loop, listen_port, target_port, &up, &down);
    }
    for (std::thread& t : acceptors)
        t.join();
    return 0;
}
