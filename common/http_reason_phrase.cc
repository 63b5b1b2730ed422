// One table of reason phrases, so that every loopback server names a status alike.
#include "common/http_reason_phrase.h"

// Turns a status code into its phrase through one switch over string literals, so the returned
// pointer is never null, stays valid for the whole run and must not be freed. Codes missing from
// the switch, negative ones included, fall to the default: 418 gives "Status", so a status line
// built from the result still has a phrase.
const char* http_reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}
