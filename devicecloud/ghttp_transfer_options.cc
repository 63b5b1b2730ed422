// The options of a libcurl transfer: those every request of a kept handle shares (protocols,
// no proxy, TLS checks, the callbacks), set once when ghttp_prepare makes the handle, and those
// of one request (target, method, time limits, headers), set by ghttp_prepare before
// every request. Also the callbacks that keep the response's headers and body. Called on the
// thread that owns the request; libcurl calls the callbacks from ghttp_process on that thread.
//
// Time limits: name resolution and connecting must finish within the time-out; the whole
// exchange must finish within time-out + 5 s, plus 5300 ms for every full 262144 bytes of
// request body (more under the uploads' shared send cap, upload_rate_limit.h), so large uploads
// over slow links are not cut short.
//
// https peers must present a certificate that chains to the system's CA store (or the CA file
// set in ghttp_transport.h) and names the host; TLS 1.2 at least. Nothing turns that off.
#include "devicecloud/ghttp_transfer_options.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "common/wait_divisor.h"
#include "devicecloud/ghttp_request_body.h"
#include "devicecloud/upload_rate_limit.h"

namespace {

constexpr char kUserAgent[] = "segup-ghttp/1.0 (build curl-" LIBCURL_VERSION ")";
constexpr int64_t kTransferGraceMs = 5000;
constexpr uint64_t kBodyStepBytes = 262144;
constexpr int64_t kBodyStepMs = 5300;
constexpr int64_t kBytesPerKib = 1024;

// libcurl's send buffer for bodies read from a file: larger steps mean fewer reads and
// sends per byte, at a fixed cost of this much memory while the request runs.
constexpr long kFileUploadBufferBytes = 512 * 1024;

constexpr size_t kMaxResponseBody = 1024 * 1024;

bool caller_set(const ghttp_request& req, const char* name) {
    for (const auto& header : req.headers) {
        if (strcasecmp(header.first.c_str(), name) == 0)
            return true;
    }
    return false;
}

// Both services answer in a few hundred bytes; a longer answer fails the exchange instead of
// being held in memory, and nothing of it is kept.
size_t keep_body(char* data, size_t size, size_t count, void* userdata) {
    auto* req = static_cast<ghttp_request*>(userdata);
    size_t n = size * count;
    if (n > kMaxResponseBody - req->response_body.size()) {
        req->response_too_long = true;
        std::string().swap(req->response_body);
        return 0;
    }
    req->response_body.append(data, n);
    return n;
}

std::string trim(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin &&
           (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) {
        --end;
    }
    return std::string(begin, end);
}

size_t keep_header(char* data, size_t size, size_t count, void* userdata) {
    auto* req = static_cast<ghttp_request*>(userdata);
    size_t n = size * count;
    // Each status line starts a new header block (after a 1xx answer, say).
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        req->response_headers.clear();
        return n;
    }
    const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
    if (colon == nullptr || colon == data)
        return n;
    req->response_headers.emplace_back(std::string(data, static_cast<size_t>(colon - data)),
                                       trim(colon + 1, data + n));
    return n;
}

bool add_header(CurlSlistPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        return false;
    list.release();
    list.reset(grown);
    return true;
}

// The caller's headers, then the client's own defaults. "Name:" with nothing after it
// stops libcurl from sending a header of its own; "Name;" sends an empty value.
bool build_header_list(const ghttp_request& req, uint64_t body_len, CurlSlistPtr& list) {
    for (const auto& header : req.headers) {
        std::string line =
            header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
        if (!add_header(list, line))
            return false;
    }
    bool post = req.type == ghttp_type_post;
    if (!caller_set(req, "User-Agent") &&
        !add_header(list, std::string("User-Agent: ") + kUserAgent)) {
        return false;
    }
    // libcurl would announce large bodies with "Expect: 100-continue" and then wait.
    if (!add_header(list, "Expect:"))
        return false;
    if (!caller_set(req, "Accept") && !add_header(list, "Accept:"))
        return false;
    if (post && !caller_set(req, "Content-Type") && !add_header(list, "Content-Type:")) {
        return false;
    }
    if (post && body_len == 0 && !caller_set(req, "Content-Length") &&
        !add_header(list, "Content-Length:")) {
        return false;
    }
    return true;
}

// libcurl sends a request again by itself when a kept connection turns out dead before any
// answer came. The peer may have acted on the first copy, and every retry belongs to the
// upload cycle, so a second send within one exchange ends it as a failure instead.
int before_send(void* userdata, char*, char*, int, int) {
    auto* req = static_cast<ghttp_request*>(userdata);
    return ++req->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

template <typename T>
bool set(CURL* curl, CURLoption option, T value, bool& ok) {
    if (ok)
        ok = curl_easy_setopt(curl, option, value) == CURLE_OK;
    return ok;
}

long clamp_ms(int64_t ms) {
    return static_cast<long>(std::clamp<int64_t>(ms, 1, LONG_MAX));
}

// Certificate checks for https; libcurl's defaults already verify, but they are stated here
// so that no build or environment default can weaken them.
void apply_tls_options(CURL* curl, const std::string& ca_file, bool& ok) {
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L, ok);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L, ok);
    set(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), ok);
    if (!ca_file.empty()) {
        // Only the configured CAs: the system store is not consulted beside them.
        set(curl, CURLOPT_CAINFO, ca_file.c_str(), ok);
        set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr), ok);
    }
}

// The options every request of a handle shares, set once when the handle is made: a kept
// handle is not reset between requests (that would cost a full set of options and strings
// per request), so ghttp_apply_request_options sets everything that can differ between requests.
}  // namespace

bool ghttp_apply_fixed_options(CURL* curl, const std::string& ca_file) {
    bool ok = true;
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https", ok);
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", ok);
    set(curl, CURLOPT_FOLLOWLOCATION, 0L, ok);
    // The environment's proxy settings must not send traffic anywhere but the target.
    set(curl, CURLOPT_PROXY, "", ok);
    set(curl, CURLOPT_NOPROXY, "*", ok);
    set(curl, CURLOPT_NOSIGNAL, 1L, ok);  // time-outs without SIGALRM: other threads run
    set(curl, CURLOPT_MAXCONNECTS, 1L, ok);
    apply_tls_options(curl, ca_file, ok);
    set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), ok);
    set(curl, CURLOPT_HTTP09_ALLOWED, 0L, ok);
    set(curl, CURLOPT_PREREQFUNCTION, before_send, ok);
    set(curl, CURLOPT_HEADERFUNCTION, keep_header, ok);
    set(curl, CURLOPT_WRITEFUNCTION, keep_body, ok);
    // Used only by POST requests without a single piece in memory (POSTFIELDS unset).
    set(curl, CURLOPT_READFUNCTION, ghttp_read_body, ok);
    set(curl, CURLOPT_SEEKFUNCTION, ghttp_seek_body, ok);
    return ok;
}

// Everything that can differ between two requests on one handle is set here every time, to
// this request's value or back to libcurl's default, so no request inherits from the last.
bool ghttp_apply_request_options(ghttp_request& req, uint64_t body_len) {
    CURL* curl = req.handle.curl.get();
    bool ok = true;
    // Only uploads (bodies read from a file) share the cap; signed requests are small. Their
    // bytes go through ghttp_read_body, which takes them from the shared bucket.
    const bool file_body = ghttp_has_file_piece(req);
    req.rate_limited = file_body && req.type == ghttp_type_post;
    req.budget_ms = ghttp_transfer_budget_ms(req.timeout_ms, body_len,
                                             req.rate_limited ? ghttp_upload_budget_kbps() : 0);
    // The URL as libcurl parsed it once; the text is cleared so that libcurl takes the target
    // from the parsed form, not from an earlier request's text.
    set(curl, CURLOPT_URL, static_cast<const char*>(nullptr), ok);
    set(curl, CURLOPT_CURLU, req.url->parsed.get(), ok);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(req.timeout_ms), ok);
    set(curl, CURLOPT_TIMEOUT_MS, clamp_ms(req.budget_ms), ok);
    set(curl, CURLOPT_ERRORBUFFER, req.curl_error, ok);
    set(curl, CURLOPT_PREREQDATA, &req, ok);
    set(curl, CURLOPT_HEADERDATA, &req, ok);
    set(curl, CURLOPT_WRITEDATA, &req, ok);
    set(curl, CURLOPT_READDATA, &req, ok);
    set(curl, CURLOPT_SEEKDATA, &req, ok);
    const bool post = req.type == ghttp_type_post;
    // One piece in memory (a signed request's JSON, say): libcurl sends it from there, and a
    // small one in the same write as the head, which spares the peer a second wake-up per
    // request. Any other POST body goes through ghttp_read_body.
    const bool from_memory = post && req.body.size() == 1 && req.body[0].fd < 0;
    set(curl, CURLOPT_CUSTOMREQUEST,
        req.type == ghttp_type_options ? "OPTIONS" : static_cast<const char*>(nullptr), ok);
    set(curl, CURLOPT_POSTFIELDS,
        from_memory ? req.body[0].data : static_cast<const char*>(nullptr), ok);
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(post ? static_cast<curl_off_t>(body_len) : -1), ok);
    set(curl, CURLOPT_NOBODY, req.type == ghttp_type_head ? 1L : 0L, ok);
    switch (req.type) {
        case ghttp_type_post:
            set(curl, CURLOPT_POST, 1L, ok);
            break;
        case ghttp_type_head:
            break;  // CURLOPT_NOBODY above
        case ghttp_type_options:
        case ghttp_type_get:
            set(curl, CURLOPT_HTTPGET, 1L, ok);
            break;
    }
    // Setting the size frees libcurl's send buffer, so it is set only when it changes.
    const long upload_buffer =
        post && file_body ? kFileUploadBufferBytes : kGhttpDefaultUploadBufferBytes;
    if (req.handle.upload_buffer_bytes != upload_buffer &&
        set(curl, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer, ok)) {
        req.handle.upload_buffer_bytes = upload_buffer;
    }
    CurlSlistPtr list;
    if (!ok || !build_header_list(req, body_len, list))
        return false;
    req.header_list = std::move(list);
    return set(curl, CURLOPT_HTTPHEADER, req.header_list.get(), ok);
}

int64_t ghttp_transfer_budget_ms(int64_t timeout_ms, uint64_t body_len, int64_t max_kbps) {
    int64_t step_ms = kBodyStepMs;
    if (max_kbps > 0) {
        // 1.5 x the capped sending time of one step, rounded up.
        int64_t capped_ms =
            (static_cast<int64_t>(kBodyStepBytes) * 1500 + max_kbps * kBytesPerKib - 1) /
            (max_kbps * kBytesPerKib);
        step_ms = std::max(step_ms, capped_ms);
    }
    // The grace is shorter only for the end-to-end tests that wait an exchange out.
    return timeout_ms + divided_wait(kTransferGraceMs) +
           step_ms * static_cast<int64_t>(body_len / kBodyStepBytes);
}
