// Checks that a URL is one the ghttp client will send to: "http://" or "https://", a host, an
// optional port from 1 to 65535, then path and query; and takes usable URLs apart. Pure
// functions, safe from any thread.
#pragma once

#include <string>

// True when uri may be used as a request target.
bool ghttp_url_usable(const char* uri);

// Scheme, host (IPv6 literals in brackets) and port (the scheme's default when absent) of a
// usable URL, in lower case; false when the URL cannot be parsed.
struct ghttp_url_origin {
    std::string scheme;
    std::string host;
    std::string port;
    // "scheme://host:port": what a kept-open connection belongs to.
    std::string endpoint() const { return scheme + "://" + host + ":" + port; }
};
bool ghttp_url_parts(const std::string& uri, ghttp_url_origin* parts);

// uri as it may be shown in a line: without its user-info ("user:password@"), which may hold a
// secret. Works on any text, a URL that cannot be used included.
std::string ghttp_url_shown(const std::string& uri);

// The parts of a usable URL beyond scheme, host and port that the daemon does not take (its
// requests go to paths of their own): "a path", "a query", "a fragment", joined with " and ";
// empty when there are none (a lone "/" is no path).
std::string ghttp_url_extra_parts(const std::string& uri);
