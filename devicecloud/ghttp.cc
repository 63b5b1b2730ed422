// The ghttp request object: creation, the caller's settings and reading the response.
// The exchange itself lives in ghttp_exchange.cc. A request is used by one thread at a
// time; creation may run on any thread (libcurl's global set-up runs once per process).
// Destroying a request whose exchange succeeded keeps its connection open for the next
// request of the same thread to the same endpoint (ghttp_connection_cache.h).
#include "devicecloud/ghttp.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "common/wait_divisor.h"
#include "devicecloud/ghttp_checked_url.h"
#include "devicecloud/ghttp_connection_cache.h"
#include "devicecloud/ghttp_request.h"
#include "devicecloud/ghttp_test_seam.h"

namespace {

constexpr long kDefaultTimeoutMs = 10000;

// What a new request's time-out starts at when a unit test set it; 0: the client's own.
std::atomic<long> g_default_timeout_ms{0};

// The client's own time-out: 10 s, shorter only for the end-to-end tests that wait one out
// (common/wait_divisor.h).
long own_timeout_ms() {
    return static_cast<long>(divided_wait(kDefaultTimeoutMs));
}

// curl_global_init is not thread-safe; the first request of the process performs it.
bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

bool has_line_break(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

bool piece_usable(const char* data, int len) {
    return len >= 0 && (data != nullptr || len == 0);
}

}  // namespace

ghttp_request* ghttp_request_new(void) {
    if (!curl_ready())
        return nullptr;
    ghttp_request* req = new (std::nothrow) ghttp_request;
    if (req == nullptr)
        return nullptr;
    const long set = g_default_timeout_ms.load();
    req->timeout_ms = set > 0 ? set : own_timeout_ms();
    return req;
}

void ghttp_set_default_timeout_for_test(long ms) {
    g_default_timeout_ms.store(ms > 0 ? ms : 0);
}

void ghttp_request_destroy(ghttp_request* req) {
    if (req == nullptr)
        return;
    if (req->handle.curl && !req->connection_failed)
        ghttp_give_back_handle(std::move(req->handle));
    delete req;
}

int ghttp_set_uri(ghttp_request* req, const char* uri) {
    if (req == nullptr)
        return -1;
    req->prepared = false;
    // Null for a refused target, so that an older one is never sent instead.
    req->url = ghttp_check_url(uri);
    return req->url ? 0 : -1;
}

int ghttp_set_type(ghttp_request* req, ghttp_type type) {
    if (req == nullptr)
        return -1;
    switch (type) {
        case ghttp_type_get:
        case ghttp_type_options:
        case ghttp_type_head:
        case ghttp_type_post:
            req->type = type;
            req->prepared = false;
            return 0;
    }
    return -1;
}

int ghttp_set_header(ghttp_request* req, const char* name, const char* value) {
    if (req == nullptr || name == nullptr || value == nullptr || *name == '\0')
        return -1;
    req->prepared = false;
    // A line break would let outside text (a token from the database, say) add headers of
    // its own; such a request is never sent.
    if (has_line_break(name) || has_line_break(value)) {
        req->header_refused = true;
        return -1;
    }
    for (auto& header : req->headers) {
        if (strcasecmp(header.first.c_str(), name) == 0) {
            header.second = value;
            return 0;
        }
    }
    req->headers.emplace_back(name, value);
    return 0;
}

int ghttp_set_body(ghttp_request* req, const char* body, int len) {
    if (req == nullptr || !piece_usable(body, len))
        return -1;
    req->prepared = false;
    req->body.clear();
    if (len > 0)
        req->body.push_back({body, static_cast<uint64_t>(len)});
    return 0;
}

int ghttp_set_body_file3(ghttp_request* req, const char* head, int headLen, int fd,
                         long long fileLen, const char* tail, int tailLen) {
    if (req == nullptr || !piece_usable(head, headLen) || !piece_usable(tail, tailLen) || fd < 0 ||
        fileLen < 0) {
        return -1;
    }
    req->prepared = false;
    req->body.clear();
    if (headLen > 0)
        req->body.push_back({head, static_cast<uint64_t>(headLen)});
    // Kept even when empty: the check that the file still has its announced length runs when
    // the reader passes it.
    req->body.push_back({nullptr, static_cast<uint64_t>(fileLen), fd});
    if (tailLen > 0)
        req->body.push_back({tail, static_cast<uint64_t>(tailLen)});
    return 0;
}

int ghttp_body_file_failed(ghttp_request* req) {
    return req != nullptr && req->body_file_failed ? 1 : 0;
}

int ghttp_set_body3(ghttp_request* req, const char* b1, int l1, const char* b2, int l2,
                    const char* b3, int l3) {
    if (req == nullptr || !piece_usable(b1, l1) || !piece_usable(b2, l2) || !piece_usable(b3, l3)) {
        return -1;
    }
    req->prepared = false;
    req->body.clear();
    for (const ghttp_body_piece piece : {ghttp_body_piece{b1, static_cast<uint64_t>(l1)},
                                         ghttp_body_piece{b2, static_cast<uint64_t>(l2)},
                                         ghttp_body_piece{b3, static_cast<uint64_t>(l3)}}) {
        if (piece.len > 0)
            req->body.push_back(piece);
    }
    return 0;
}

void ghttp_set_timeout(ghttp_request* req, long timeout_ms) {
    if (req == nullptr || timeout_ms <= 0)
        return;
    req->timeout_ms = timeout_ms;
    req->prepared = false;
}

int ghttp_is_timeout(ghttp_request* req) {
    return req != nullptr && req->timed_out ? 1 : 0;
}

const char* ghttp_get_error(ghttp_request* req) {
    return req == nullptr ? "Unknown Error." : req->error_text.c_str();
}

int ghttp_status_code(ghttp_request* req) {
    return req == nullptr ? 0 : req->status;
}

const char* ghttp_get_header(ghttp_request* req, const char* name) {
    if (req == nullptr || name == nullptr)
        return nullptr;
    for (const auto& header : req->response_headers) {
        if (strcasecmp(header.first.c_str(), name) == 0)
            return header.second.c_str();
    }
    return nullptr;
}

char* ghttp_get_body(ghttp_request* req) {
    if (req == nullptr || req->response_body.empty())
        return nullptr;
    return req->response_body.data();
}

int ghttp_get_body_len(ghttp_request* req) {
    // The exchange never keeps more than INT_MAX bytes.
    return req == nullptr ? 0 : static_cast<int>(req->response_body.size());
}
