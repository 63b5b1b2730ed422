// One ghttp exchange over libcurl's easy interface: ghttp_prepare turns the request's
// settings into transfer options, ghttp_process performs it and keeps the response.
// Called by the thread that owns the request.
//
// Time limits: name resolution and connecting must finish within the time-out; the whole
// exchange must finish within time-out + 5 s, plus 5300 ms for every full 262144 bytes of
// request body (more under a send cap), so large uploads over slow links are not cut short.
//
// https peers must present a certificate that chains to the system's CA store (or the CA file
// set in ghttp_transport.h) and names the host; TLS 1.2 at least. Nothing turns that off.
// Connections stay open between requests of one thread (ghttp_connection_cache.h); any failed
// exchange closes its connection. libcurl looks names up (and keeps its answers a while); a
// failed look-up is told in the resolver's own words (ghttp_resolve.h).
//
// A body piece read from a file is read in steps as libcurl asks for the body; a file that
// fails to read or does not hold exactly its announced length ends the transfer early.
#include <strings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "devicecloud/ghttp.h"

#include "common/errno_text.h"
#include "common/task_watch.h"
#include "devicecloud/ghttp_connection_cache.h"
#include "devicecloud/ghttp_request.h"
#include "devicecloud/ghttp_resolve.h"
#include "devicecloud/ghttp_test_seam.h"
#include "devicecloud/ghttp_transport.h"

namespace {

constexpr char kUserAgent[] = "segup-ghttp/1.0 (build curl-" LIBCURL_VERSION ")";
constexpr int64_t kTransferGraceMs = 5000;
constexpr uint64_t kBodyStepBytes = 262144;
constexpr int64_t kBodyStepMs = 5300;
constexpr int64_t kBytesPerKib = 1024;

// libcurl's send buffer for bodies read from a file: larger steps mean fewer reads and
// sends per byte, at a fixed cost of this much memory while the request runs.
constexpr long kFileUploadBufferBytes = 512 * 1024;
// libcurl's own default, for every other request.
constexpr long kDefaultUploadBufferBytes = 64 * 1024;

constexpr size_t kMaxResponseBody = 1024 * 1024;
constexpr char kResponseTooLong[] = "response body longer than 1048576 bytes";

std::atomic<GhttpBodyFileHook> g_body_file_hook{nullptr};

uint64_t body_length(const ghttp_request& req) {
    uint64_t total = 0;
    for (const auto& piece : req.body)
        total += piece.len;
    return total;
}

bool has_file_piece(const ghttp_request& req) {
    for (const auto& piece : req.body) {
        if (piece.fd >= 0)
            return true;
    }
    return false;
}

bool caller_set(const ghttp_request& req, const char* name) {
    for (const auto& header : req.headers) {
        if (strcasecmp(header.first.c_str(), name) == 0)
            return true;
    }
    return false;
}

// Marks the exchange as failed by its body file; the read callback then aborts the transfer.
size_t body_file_fails(ghttp_request* req, const std::string& why) {
    req->body_file_failed = true;
    req->body_file_error = why;
    return CURL_READFUNC_ABORT;
}

// Reads up to room bytes of the current file piece to out; the count, or -1 after marking
// the failure. At the piece's end the file must still have exactly the announced length, so
// a file that grew or shrank meanwhile is never sent as if it were whole.
ssize_t read_file_piece(ghttp_request* req, const GhttpBodyPiece& piece, char* out, size_t room) {
    size_t got = 0;
    uint64_t left = piece.len - req->piece_offset;
    if (left > 0 && room > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, room));
        ssize_t n;
        do {
            n = pread(piece.fd, out, want, static_cast<off_t>(req->piece_offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            body_file_fails(req, errno_text(errno));
            return -1;
        }
        if (n == 0) {
            body_file_fails(req, "body file shrank while sent");
            return -1;
        }
        got = static_cast<size_t>(n);
        req->piece_offset += got;
        if (GhttpBodyFileHook hook = g_body_file_hook.load())
            hook(piece.fd, static_cast<int64_t>(req->piece_offset));
    }
    if (req->piece_offset == piece.len) {
        struct stat st;
        if (fstat(piece.fd, &st) != 0) {
            body_file_fails(req, errno_text(errno));
            return -1;
        }
        if (static_cast<uint64_t>(st.st_size) != piece.len) {
            body_file_fails(req, "body file changed size while sent");
            return -1;
        }
    }
    return static_cast<ssize_t>(got);
}

// Feeds the body pieces to libcurl: memory pieces straight from the caller's memory, file
// pieces read into libcurl's own buffer, so nothing of the file is held beyond one step.
size_t read_body(char* out, size_t size, size_t count, void* userdata) {
    auto* req = static_cast<ghttp_request*>(userdata);
    size_t room = size * count;
    size_t written = 0;
    while (req->piece < req->body.size()) {
        const GhttpBodyPiece& piece = req->body[req->piece];
        if (piece.fd >= 0) {
            // A file piece at its end is checked and passed even with no room left.
            if (written == room && req->piece_offset < piece.len)
                break;
            ssize_t n = read_file_piece(req, piece, out + written, room - written);
            if (n < 0)
                return CURL_READFUNC_ABORT;
            written += static_cast<size_t>(n);
        } else {
            if (written == room)
                break;
            size_t n = static_cast<size_t>(
                std::min<uint64_t>(room - written, piece.len - req->piece_offset));
            std::memcpy(out + written, piece.data + req->piece_offset, n);
            written += n;
            req->piece_offset += n;
        }
        if (req->piece_offset == piece.len) {
            ++req->piece;
            req->piece_offset = 0;
        }
    }
    return written;
}

// libcurl rewinds the body only to resend it from the start.
int seek_body(void* userdata, curl_off_t offset, int origin) {
    auto* req = static_cast<ghttp_request*>(userdata);
    if (origin != SEEK_SET || offset != 0)
        return CURL_SEEKFUNC_CANTSEEK;
    req->piece = 0;
    req->piece_offset = 0;
    return CURL_SEEKFUNC_OK;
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
// per request), so apply_request_options sets everything that can differ between requests.
bool apply_fixed_options(CURL* curl, const std::string& ca_file) {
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
    set(curl, CURLOPT_READFUNCTION, read_body, ok);
    set(curl, CURLOPT_SEEKFUNCTION, seek_body, ok);
    return ok;
}

// Everything that can differ between two requests on one handle is set here every time, to
// this request's value or back to libcurl's default, so no request inherits from the last.
bool apply_request_options(ghttp_request& req, uint64_t body_len) {
    CURL* curl = req.handle.curl.get();
    bool ok = true;
    // Only uploads (bodies read from a file) are capped; signed requests are small.
    const bool file_body = has_file_piece(req);
    int64_t max_kbps = file_body ? ghttp_max_upload_kbps() : 0;
    req.budget_ms = ghttp_transfer_budget_ms(req.timeout_ms, body_len, max_kbps);
    // The URL as libcurl parsed it once; the text is cleared so that libcurl takes the target
    // from the parsed form, not from an earlier request's text.
    set(curl, CURLOPT_URL, static_cast<const char*>(nullptr), ok);
    set(curl, CURLOPT_CURLU, req.url->parsed.get(), ok);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(req.timeout_ms), ok);
    set(curl, CURLOPT_TIMEOUT_MS, clamp_ms(req.budget_ms), ok);
    set(curl, CURLOPT_MAX_SEND_SPEED_LARGE,
        static_cast<curl_off_t>(max_kbps > 0 ? max_kbps * kBytesPerKib : 0), ok);
    set(curl, CURLOPT_ERRORBUFFER, req.curl_error, ok);
    set(curl, CURLOPT_PREREQDATA, &req, ok);
    set(curl, CURLOPT_HEADERDATA, &req, ok);
    set(curl, CURLOPT_WRITEDATA, &req, ok);
    set(curl, CURLOPT_READDATA, &req, ok);
    set(curl, CURLOPT_SEEKDATA, &req, ok);
    const bool post = req.type == ghttp_type_post;
    // One piece in memory (a signed request's JSON, say): libcurl sends it from there, and a
    // small one in the same write as the head, which spares the peer a second wake-up per
    // request. Any other POST body goes through read_body.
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
        post && file_body ? kFileUploadBufferBytes : kDefaultUploadBufferBytes;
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

bool tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string failure_text(ghttp_request& req, CURLcode code) {
    if (code == CURLE_COULDNT_RESOLVE_HOST) {
        const std::string words = ghttp_lookup_failure(req.url->parts.host, req.timeout_ms);
        if (!words.empty())
            return words;
    }
    // A certificate that does not verify is told in the TLS library's words.
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
        tls_failure(code)) {
        return req.curl_error[0] != '\0' ? req.curl_error : curl_easy_strerror(code);
    }
    long os_errno = 0;
    if (curl_easy_getinfo(req.handle.curl.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
        os_errno != 0) {
        return errno_text(static_cast<int>(os_errno));
    }
    return "Unknown Error.";
}

}  // namespace

int64_t ghttp_transfer_budget_ms(int64_t timeout_ms, uint64_t body_len, int64_t max_kbps) {
    int64_t step_ms = kBodyStepMs;
    if (max_kbps > 0) {
        // 1.5 x the capped sending time of one step, rounded up.
        int64_t capped_ms =
            (static_cast<int64_t>(kBodyStepBytes) * 1500 + max_kbps * kBytesPerKib - 1) /
            (max_kbps * kBytesPerKib);
        step_ms = std::max(step_ms, capped_ms);
    }
    return timeout_ms + kTransferGraceMs +
           step_ms * static_cast<int64_t>(body_len / kBodyStepBytes);
}

void ghttp_set_body_file_hook_for_test(GhttpBodyFileHook hook) {
    g_body_file_hook.store(hook);
}

int ghttp_prepare(ghttp_request* req) {
    if (req == nullptr)
        return -1;
    req->prepared = false;
    if (!req->url || req->header_refused)
        return -1;
    const std::string& endpoint = req->url->endpoint;
    // The CA file is read anew for every request (tests change it between requests).
    std::string ca_file = ghttp_ca_file();
    // A request sent again after a failure starts on a fresh connection too.
    if (!req->handle.curl || req->handle.endpoint != endpoint || req->connection_failed ||
        req->handle.ca_file != ca_file) {
        if (req->handle.curl && !req->connection_failed)
            ghttp_give_back_handle(std::move(req->handle));
        req->handle = ghttp_take_handle(endpoint, ca_file);
        req->connection_failed = false;
        if (!req->handle.curl) {
            req->handle.curl.reset(curl_easy_init());
            if (!req->handle.curl || !apply_fixed_options(req->handle.curl.get(), ca_file)) {
                req->handle = ghttp_handle{};
                return -1;
            }
            req->handle.endpoint = endpoint;
            req->handle.ca_file = std::move(ca_file);
            req->handle.upload_buffer_bytes = kDefaultUploadBufferBytes;
        }
    }
    if (!apply_request_options(*req, body_length(*req)))
        return -1;
    req->prepared = true;
    return 0;
}

ghttp_status ghttp_process(ghttp_request* req) {
    if (req == nullptr)
        return ghttp_error;
    req->timed_out = false;
    req->error_text = "Unknown Error.";
    req->status = 0;
    req->response_headers.clear();
    req->response_body.clear();
    if (!req->prepared)
        return ghttp_error;
    req->piece = 0;
    req->piece_offset = 0;
    req->body_file_failed = false;
    req->body_file_error.clear();
    req->response_too_long = false;
    req->curl_error[0] = '\0';
    req->sends = 0;
    // Whatever ends the exchange early leaves the connection in an unknown state.
    req->connection_failed = true;
    // The service's watchdog gives the exchange its whole time limit before it counts as hung.
    task_watch_step(std::chrono::milliseconds(req->budget_ms));
    CURLcode code = curl_easy_perform(req->handle.curl.get());
    long status = 0;
    if (curl_easy_getinfo(req->handle.curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        req->status = static_cast<int>(status);
    }
    if (code == CURLE_OK) {
        req->error_text.clear();
        req->connection_failed = false;
        return ghttp_done;
    }
    if (req->body_file_failed) {
        req->error_text = req->body_file_error;
        return ghttp_error;
    }
    if (req->response_too_long) {
        req->error_text = kResponseTooLong;
        return ghttp_error;
    }
    req->timed_out = code == CURLE_OPERATION_TIMEDOUT;
    req->error_text = failure_text(*req, code);
    return ghttp_error;
}
