// URL acceptance for the ghttp client. http and https are spoken, and the target must be
// exactly scheme, host, optional port, path and query: no other scheme, no user information,
// no blanks or control bytes that could bend the request line.
#include "devicecloud/ghttp_url.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/c_handle.h"

namespace {

constexpr std::string_view kPlainScheme = "http://";
constexpr std::string_view kTlsScheme = "https://";

// Length of the scheme and "://" that uri starts with, or 0 when it is neither.
size_t scheme_length(std::string_view uri) {
    for (std::string_view scheme : {kPlainScheme, kTlsScheme}) {
        if (uri.size() >= scheme.size() &&
            strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
            return scheme.size();
        }
    }
    return 0;
}

bool is_host_char(char c) {
    // The cast matters: isalnum is undefined for a negative char.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '%';
}

bool port_usable(std::string_view port) {
    // Five digits at most keep value at or below 99999, so the sum cannot overflow; the range test
    // at the end then refuses 0 and 65536.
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
        // With "[::1]:8080" close is 4 and rest becomes ":8080". A close below 2 means empty
        // brackets.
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
    // What follows the host must be nothing or a colon with a port, so "[::1]80" and "host:" are
    // both refused.
    if (rest.empty())
        return true;
    return rest.front() == ':' && port_usable(rest.substr(1));
}

using CurlUrlPtr = c_handle<CURLU, curl_url_cleanup>;

bool url_part(CURLU* url, CURLUPart part, unsigned int flags, std::string* out) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return false;
    // libcurl allocated the text; the handle releases it with curl_free on every way out, even if
    // assign throws. On failure above, *out keeps its old value.
    const c_handle<char, curl_free> held(text);
    out->assign(text);
    std::transform(out->begin(), out->end(), out->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return true;
}

// libcurl must agree, so that a URL accepted here never fails later at send time.
bool curl_accepts(const char* uri) {
    CurlUrlPtr url(curl_url());
    return url && curl_url_set(url.get(), CURLUPART_URL, uri, 0) == CURLUE_OK;
}

}  // namespace

bool ghttp_url_usable(const char* uri) {
    if (uri == nullptr)
        return false;
    std::string_view text(uri);
    for (char c : text) {
        // As unsigned, bytes from 0x80 up compare as 128 to 255, so non-ASCII text is refused
        // along with blanks, controls and DEL.
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f)
            return false;
    }
    size_t scheme_len = scheme_length(text);
    if (scheme_len == 0)
        return false;
    std::string_view after = text.substr(scheme_len);
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    // Only the authority is searched, so an '@' in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos)
        return false;
    return authority_usable(authority) && curl_accepts(uri);
}

bool ghttp_url_parts(const std::string& uri, ghttp_url_origin* parts) {
    CurlUrlPtr url(curl_url());
    return url && curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), 0) == CURLUE_OK &&
           url_part(url.get(), CURLUPART_SCHEME, 0, &parts->scheme) &&
           url_part(url.get(), CURLUPART_HOST, 0, &parts->host) &&
           url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts->port);
}

std::string ghttp_url_shown(const std::string& uri) {
    const size_t scheme_end = uri.find("://");
    const size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const size_t authority_end = std::min(uri.find_first_of("/?#", from), uri.size());
    const size_t at = uri.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < from || at >= authority_end) {
        return uri;
    }
    return uri.substr(0, from) + uri.substr(at + 1);
}

std::string ghttp_url_extra_parts(const std::string& uri) {
    CurlUrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK) {
        // An unparsable URL looks the same as one without extra parts, so check usability first.
        return "";
    }
    std::string out;
    const auto add = [&out](const char* part) {
        out += (out.empty() ? "" : " and ") + std::string(part);
    };
    std::string value;
    // libcurl reports "/" for a URL without a path. Lower-casing by url_part does no harm here,
    // since the values are only tested and never returned.
    if (url_part(url.get(), CURLUPART_PATH, 0, &value) && !value.empty() && value != "/") {
        add("a path");
    }
    if (url_part(url.get(), CURLUPART_QUERY, 0, &value)) {
        add("a query");
    }
    if (url_part(url.get(), CURLUPART_FRAGMENT, 0, &value)) {
        add("a fragment");
    }
    return out;
}
