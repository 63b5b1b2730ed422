// URL acceptance for the ghttp client. Only plain http is spoken, and the target must be
// exactly scheme, host, optional port, path and query: no TLS, no other scheme, no user
// information, no blanks or control bytes that could bend the request line.
#include "devicecloud/ghttp_url.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view kScheme = "http://";

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '%';
}

bool port_usable(std::string_view port) {
    if (port.empty() || port.size() > 5)
        return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool authority_usable(std::string_view authority) {
    if (authority.empty())
        return false;
    std::string_view host = authority;
    std::string_view rest;
    if (authority.front() == '[') {  // IPv6 literal
        size_t close = authority.find(']');
        if (close == std::string_view::npos || close < 2)
            return false;
        for (char c : authority.substr(1, close - 1)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        }
        rest = authority.substr(close + 1);
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (host.empty())
            return false;
        for (char c : host) {
            if (!is_host_char(c))
                return false;
        }
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (rest.empty())
        return true;
    return rest.front() == ':' && port_usable(rest.substr(1));
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl must agree, so that a URL accepted here never fails later at send time.
bool curl_accepts(const char* uri) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    return url && curl_url_set(url.get(), CURLUPART_URL, uri, 0) == CURLUE_OK;
}

}  // namespace

bool ghttp_url_usable(const char* uri) {
    if (uri == nullptr)
        return false;
    std::string_view text(uri);
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f)
            return false;
    }
    if (text.size() < kScheme.size() || strncasecmp(uri, kScheme.data(), kScheme.size()) != 0) {
        return false;
    }
    std::string_view after = text.substr(kScheme.size());
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return false;
    return authority_usable(authority) && curl_accepts(uri);
}
