// Name look-up for the ghttp client, done by the client itself rather than inside libcurl so
// that a failed look-up reports the resolver's own text (gai_strerror, for example "Temporary
// failure in name resolution"). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

struct GhttpLookup {
    bool ok = false;
    bool timed_out = false;  // the resolver had not answered when the time ran out
    std::string error;       // the resolver's text when !ok && !timed_out
    std::string addresses;   // "addr1,addr2,..." (IPv6 in brackets) when ok
};

// Looks up host (a name; callers pass IP literals to libcurl directly) for a TCP connection
// within timeout_ms. A resolver that has not answered by then is left to finish on its own
// thread, which ends when the resolver does.
GhttpLookup ghttp_lookup(const std::string& host, int64_t timeout_ms);

// True when host is an IPv4 or IPv6 literal (with or without brackets), which needs no look-up.
bool ghttp_is_ip_literal(const std::string& host);
