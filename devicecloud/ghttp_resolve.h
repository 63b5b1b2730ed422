// The resolver's own words for a name libcurl could not look up: libcurl says "Could not
// resolve host: ...", where the client reports what getaddrinfo says (gai_strerror, for
// example "Temporary failure in name resolution"). Asked only after such a failure, so
// requests that succeed pay nothing for it. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// Why host cannot be looked up for a TCP connection, in gai_strerror's words; empty when it
// can be now, or when the resolver has not answered within timeout_ms (it is then left to
// finish on its own thread, which ends when the resolver does).
std::string ghttp_lookup_failure(const std::string& host, int64_t timeout_ms);
