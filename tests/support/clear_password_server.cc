// clear_password_server: the greeting, login and switch request of the MySQL protocol's
// connection phase, written out by hand. Packets are a 3-byte little-endian length, a
// sequence number and the payload.
#include "tests/support/clear_password_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

using test_clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Protocol 41, secure connection, plugin auth, with database, long password and flags.
constexpr uint32_t kCapabilities =
    0x00000001 | 0x00000004 | 0x00000008 | 0x00000200 | 0x00002000 | 0x00008000 | 0x00080000;

// Prefixes the payload with its length and sequence number. A payload of 300 bytes gets the length
// bytes 2c 01 00. Three bytes hold at most 16777215, and nothing here splits a longer payload.
std::string packet(uint8_t sequence, const std::string& payload) {
    std::string out;
    out += static_cast<char>(payload.size() & 0xff);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>((payload.size() >> 16) & 0xff);
    out += static_cast<char>(sequence);
    return out + payload;
}

// Keeps the low 16 bits, low byte first. The braces build the string from two chars, so a zero
// byte stays in it.
std::string le16(uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}

// Builds the first packet of the connection. Each string ends with a zero added as a char, since
// the one that closes a C++ literal does not get into a std::string.
std::string greeting() {
    const std::string scramble = "abcdefghijklmnopqrst";  // 20 bytes
    std::string p;
    p += '\x0a';
    p += std::string("8.0.99-fake") + '\0';
    // The length is given because the zero bytes would otherwise end the string after its first
    // byte.
    p += std::string("\x01\x00\x00\x00", 4);  // connection id
    // The scramble travels in two parts, 8 bytes here and the other 12 after the filler.
    p += scramble.substr(0, 8) + '\0';
    // The flags are split as well: 0x0008a20d sends a20d here and 0008 after the status field.
    p += le16(kCapabilities);
    p += '\x21';  // utf8 collation
    p += le16(0x0002);
    p += le16(kCapabilities >> 16);
    // 20 scramble bytes and their closing zero, so 21.
    p += static_cast<char>(scramble.size() + 1);
    p += std::string(10, '\0');
    p += scramble.substr(8) + '\0';
    p += std::string("mysql_native_password") + '\0';
    return packet(0, p);
}

// The plugin name ends with a zero; the data runs to the end of the packet and gets no terminator.
std::string switch_request(uint8_t sequence, const std::string& plugin, const std::string& data) {
    return packet(sequence, std::string("\xfe") + plugin + '\0' + data);
}

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // has already closed into an error return; SIGPIPE would end the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

clear_password_server::clear_password_server(std::string plugin, std::string plugin_data)
    : plugin_(std::move(plugin)), plugin_data_(std::move(plugin_data)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads it back
    // into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wake_fds_, O_CLOEXEC) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed by hand. The
        // pipe is made last, so if it fails there is no other descriptor to release.
        if (listen_fd_ >= 0)
            close(listen_fd_);
        throw std::runtime_error("clear_password_server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the descriptors the thread polls and the port are in place.
    thread_ = std::thread([this] { run(); });
}

clear_password_server::~clear_password_server() {
    stop_ = true;
    // Wakes a poll in progress. The byte is never read, so later polls return at once too and the
    // loops get to their check of stop_, which is already set.
    ssize_t n = write(wake_fds_[1], "x", 1);
    (void)n;
    // The thread must be gone before the descriptors it uses are closed.
    thread_.join();
    close(listen_fd_);
    close(wake_fds_[0]);
    close(wake_fds_[1]);
}

bool clear_password_server::wait_done(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so an exchange that ended earlier returns true at
    // once.
    return changed_.wait_for(lock, timeout, [this] { return done_; });
}

bool clear_password_server::asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

std::string clear_password_server::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void clear_password_server::note(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += bytes;
}

void clear_password_server::run() {
    const auto deadline = test_clock::now() + 30s;
    while (!stop_ && test_clock::now() < deadline) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        // A timeout or a wake-up without a connection goes back to the loop's test, which sees
        // stop_ or the deadline.
        if (poll(fds, 2, 200) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd);
        close(fd);
        break;
    }
    // Reached on each way out, also when no client came, so that wait_done does not sit out its
    // timeout for nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

void clear_password_server::serve(int fd) {
    if (!send_all(fd, greeting()) || !read_packet(fd, test_clock::now() + 10s))
        return;
    // The login packet was sequence 1; the switch request is 2.
    if (!send_all(fd, switch_request(2, plugin_, plugin_data_)))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_ = true;
    }
    // Whatever comes next, up to the client's close: the password, if the client gives it.
    const auto deadline = test_clock::now() + 5s;
    while (read_packet(fd, deadline)) {
    }
}

// Reads what arrives until one whole packet is in (false on close, error, stop or deadline).
// Bytes are recorded as they come, so a cut packet is recorded too.
bool clear_password_server::read_packet(int fd, test_clock::time_point deadline) {
    std::string got;
    for (;;) {
        if (got.size() >= 4) {
            // The casts matter where char is signed: a length byte of 0x80 or more would turn
            // negative. With 05 00 00 at the front, the packet is whole at 4 + 5 = 9 bytes.
            size_t len = static_cast<uint8_t>(got[0]) | (static_cast<uint8_t>(got[1]) << 8) |
                         (static_cast<size_t>(static_cast<uint8_t>(got[2])) << 16);
            if (got.size() >= 4 + len)
                return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - test_clock::now());
        if (stop_ || left.count() <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        // Waits at most 200 ms at a time, or less when the deadline is nearer. Hang-ups and errors
        // are let through so that recv can report them.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0 ||
            !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
        note(std::string(buf, static_cast<size_t>(n)));
    }
}
