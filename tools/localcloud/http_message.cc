// Header lookup and the small JSON texts the services answer with.
#include "tools/localcloud/http_message.h"

#include <strings.h>

#include <cstdio>

namespace localcloud {

std::optional<std::string> http_request::header(const std::string& name) const {
    for (const auto& h : headers) {
        // A header that is present with an empty value comes back as an empty string, while
        // std::nullopt means that none of that name arrived; the server's Transfer-Encoding check
        // relies on this difference.
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    }
    return std::nullopt;
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those from 0x80 up, such as the parts of a UTF-8
    // character, reach the last branch and pass unchanged instead of comparing as negative.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string json_error_body(const std::string& text) {
    return "{\"error\":" + json_quote(text) + "}";
}

}  // namespace localcloud
