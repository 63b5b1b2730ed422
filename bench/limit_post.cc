// bench_limit_post: the benchmark's physical limit. POSTs each file's bytes to a loopback
// HTTP server with the smallest request that carries them (request line, Host, Content-Length)
// over a connection of its own, and waits for each answer. The bytes are read and sent in
// 1 MiB steps, or with sendfile when BENCH_LIMIT_SENDFILE is set.
// Prints one line: files, bytes, seconds from the first connect to the last answer, and the
// tool's peak resident memory in KiB. Single-threaded; benchmark use only.
//
//   bench_limit_post PORT PATH FILE...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace {

constexpr size_t kCopyStep = 1 << 20;
bool use_sendfile = false;

bool send_all(int fd, std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads the answer's head and its (empty or short) body; true for status 200.
bool read_answer(int fd) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        size_t at = got.find("Content-Length: ");
        size_t length =
            at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
        if (got.size() >= end + 4 + length)
            break;
    }
    return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

bool post_file(int port, const char* path, const char* file, long long* bytes) {
    unique_fd in(::open(file, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || fstat(in.get(), &st) != 0)
        return false;
    unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock.get() < 0 ||
        ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    std::string head =
        std::string("POST ") + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(st.st_size) +
        "\r\nConnection: close\r\n\r\n";
    if (!send_all(sock.get(), head))
        return false;
    if (use_sendfile) {
        off_t offset = 0;
        while (offset < st.st_size) {
            ssize_t n =
                ::sendfile(sock.get(), in.get(), &offset, static_cast<size_t>(st.st_size - offset));
            if (n <= 0)
                return false;
        }
    } else {
        static std::string buf(kCopyStep, '\0');
        for (off_t left = st.st_size; left > 0;) {
            ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n <= 0 ||
                !send_all(sock.get(), std::string_view(buf.data(), static_cast<size_t>(n))))
                return false;
            left -= n;
        }
    }
    *bytes += st.st_size;
    return read_answer(sock.get());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT PATH FILE...\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    use_sendfile = std::getenv("BENCH_LIMIT_SENDFILE") != nullptr;
    long long bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 3; i < argc; ++i) {
        if (!post_file(port, argv[2], argv[i], &bytes)) {
            std::fprintf(stderr, "bench_limit_post: upload of %s failed\n", argv[i]);
            return 1;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("files=%d bytes=%lld seconds=%.6f maxrss_kib=%ld\n", argc - 3, bytes, seconds,
                usage.ru_maxrss);
    return 0;
}
