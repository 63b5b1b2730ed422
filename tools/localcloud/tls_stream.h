// The byte stream of one accepted connection of the loopback server: the socket itself, or TLS
// over it when the server was given a certificate. tls_context holds the certificate and key
// (loaded once at start-up, then shared read-only by every connection thread); a server_stream
// belongs to the one thread that serves its connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "common/c_handle.h"

namespace localcloud {

class tls_context {
  public:
    // Loads a PEM certificate chain and its private key; empty on success, else why not.
    std::string load(const std::string& cert_file, const std::string& key_file);
    SSL_CTX* get() const { return ctx_.get(); }

  private:
    c_handle<SSL_CTX, SSL_CTX_free> ctx_;
};

class server_stream {
  public:
    // ctx null: plain bytes on fd. The descriptor stays the caller's.
    server_stream(int fd, SSL_CTX* ctx);
    // TLS: the server side of the handshake, within timeout_ms; plain: nothing to do.
    bool handshake(int timeout_ms);
    // Appends what the peer sends next; false on close, error or time-out.
    bool read_some(std::string* buffer, int timeout_ms);
    bool write_all(const std::string& bytes, int timeout_ms);
    // TLS: tells the peer that no more data follows; plain: nothing to do.
    void close_notify();

  private:
    // Waits until fd is ready for `events`; false on time-out or error.
    bool wait(short events, int timeout_ms) const;
    // After an SSL call that returned rc: waits until the socket is ready for what OpenSSL
    // asked for. False on a real error or at the deadline.
    bool await_ssl(int rc, std::chrono::steady_clock::time_point deadline) const;

    int fd_;
    bool tls_;
    c_handle<SSL, SSL_free> ssl_;
};

}  // namespace localcloud
