// The resolver's own words for a name libcurl could not look up: libcurl says "Could not
// resolve host: ...", where the client reports what getaddrinfo says (gai_strerror, for
// example "Temporary failure in name resolution"). Asked only after such a failure, so
// requests that succeed pay nothing for it. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// Why host cannot be looked up for a TCP connection, in gai_strerror's words; empty when it
// can be now, when the resolver has not answered within timeout_ms (the look-up thread then
// finishes it for whoever asks next meanwhile), or when several other names wait already.
std::string ghttp_lookup_failure(const std::string& host, int64_t timeout_ms);
