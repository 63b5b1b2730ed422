// The request and response records exchanged between the loopback HTTP server and the services.
// Plain values; no thread contract of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace localcloud {

struct http_request {
    std::string method;
    std::string target;  // as received: path and query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    uint64_t connection = 0;  // the server's number for the connection it came on, from 1
    long long began_ms = 0;   // wall clock when its head had arrived (records' "began_ms")

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct http_response {
    int status = 200;
    std::string body;                                          // JSON text
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the standard ones
};

// A small JSON object {"error": text} for refusals.
std::string json_error_body(const std::string& text);
// `text` as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}  // namespace localcloud
