// Plain and TLS streams of the loopback server. The socket is made non-blocking for TLS, so
// that every wait is a poll with a time limit and a stalled peer cannot hold a thread forever.
#include "tools/localcloud/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace localcloud {
namespace {

// Loads the server certificate into an OpenSSL context and moves bytes over one connection, either
// with recv and send on the socket or through SSL_read and SSL_write. A null context leaves ssl_
// empty, and the read and write calls branch on that. For TLS, handshake must succeed before
// reading or writing, since it is also where a failed SSL_new is reported. Unfinished TLS calls go
// through await_ssl, which turns OpenSSL's answer into a poll bounded by what is left of the
// deadline.
constexpr size_t kChunkBytes = 65536;

std::string openssl_error(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// Rounds down to whole milliseconds and stops at 0, because poll takes a negative time-out as
// endless. With 0.9 ms left the result is 0, which still lets poll check once without sleeping.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// A failed step leaves ctx_ set, so the caller must go by the returned text and not by get() being
// non-null.
std::string tls_context::load(const std::string& cert_file, const std::string& key_file) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_)
        return openssl_error("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert_file.c_str()) != 1)
        return openssl_error("certificate " + cert_file);
    if (SSL_CTX_use_PrivateKey_file(ctx_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return openssl_error("key " + key_file);
    if (SSL_CTX_check_private_key(ctx_.get()) != 1)
        return openssl_error("key does not match certificate");
    return std::string();
}

server_stream::server_stream(int fd, SSL_CTX* ctx) : fd_(fd), tls_(ctx != nullptr) {
    if (ctx == nullptr)
        return;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_.reset(SSL_new(ctx));
    if (ssl_)
        SSL_set_fd(ssl_.get(), fd_);
}

bool server_stream::wait(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // Also true for POLLERR and POLLHUP, which poll reports unasked; the socket call that follows
    // then finds the error or the close.
    return ready > 0;
}

bool server_stream::await_ssl(int rc, std::chrono::steady_clock::time_point deadline) const {
    const int err = SSL_get_error(ssl_.get(), rc);
    // The direction comes from OpenSSL, not from the caller: a read may need the socket writable
    // and a write may need it readable. Any other error maps to 0 and ends the operation without a
    // wait.
    const short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                         : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
    return events != 0 && wait(events, remaining_ms(deadline));
}

bool server_stream::handshake(int timeout_ms) {
    if (!tls_)
        return true;
    if (ssl_ == nullptr)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int rc = SSL_accept(ssl_.get());
        if (rc == 1)
            return true;
        if (!await_ssl(rc, deadline))
            return false;
    }
}

bool server_stream::read_some(std::string* buffer, int timeout_ms) {
    char chunk[kChunkBytes];
    if (ssl_ == nullptr) {
        if (!wait(POLLIN, timeout_ms))
            return false;
        ssize_t n;
        do {
            n = recv(fd_, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        buffer->append(chunk, static_cast<size_t>(n));
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n > 0) {
            buffer->append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (!await_ssl(n, deadline))
            return false;
    }
}

bool server_stream::write_all(const std::string& bytes, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (ssl_ == nullptr) {
            if (!wait(POLLOUT, remaining_ms(deadline)))
                return false;
            ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
            continue;
        }
        // When OpenSSL asks for a wait, sent is unchanged, so the next turn repeats the call with
        // the same pointer and length, as SSL_write requires of a retry.
        int n = SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (!await_ssl(n, deadline))
            return false;
    }
    return true;
}

void server_stream::close_notify() {
    // Called once, this sends our close alert but does not wait for the peer's.
    if (ssl_ != nullptr)
        SSL_shutdown(ssl_.get());
}

}  // namespace localcloud
