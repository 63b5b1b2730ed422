// The inside of a ghttp request: what the setters record and what an exchange leaves behind.
// Private to the ghttp client's own files; callers see only the opaque type of ghttp.h.
// A request is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/c_handle.h"
#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_checked_url.h"

using CurlEasyPtr = c_handle<CURL, curl_easy_cleanup>;
using CurlSlistPtr = c_handle<curl_slist, curl_slist_free_all>;

// A kept easy handle with the endpoint its connection belongs to and the options that are set
// only when they change: the fixed ones are set once when the handle is made
// (ghttp_transfer_options.cc), the rest before every request.
struct ghttp_handle {
    CurlEasyPtr curl;
    std::string endpoint;          // "scheme://host:port"
    std::string ca_file;           // the CA file the handle was made for ("": the system's)
    long upload_buffer_bytes = 0;  // the send buffer size last set; 0: libcurl's default
};

// One piece of the request body: the caller's memory, or (fd >= 0) the first len bytes of
// an open file, read in steps as libcurl asks for them.
struct ghttp_body_piece {
    const char* data = nullptr;
    uint64_t len = 0;
    int fd = -1;
};

// The whole exchange's time budget in milliseconds for a request body of body_len bytes:
// time-out + 5 s (the 5 s divided by SEGUP_WAIT_DIVISOR in the end-to-end tests that set it,
// common/wait_divisor.h), plus for every full 262144 bytes 5300 ms, or 1.5 times the time a send
// rate of max_kbps KiB/s (0: none) needs for them when that is longer, so that a capped upload is
// never cut by its own cap. Uploads pass the rate of ghttp_upload_budget_kbps(): the slowest
// cap of the timetable shared by every transfer, so that neither a lower cap coming into force
// nor the other uploads' share cuts one short. 64-bit throughout, so bodies of many GiB get
// their full budget.
int64_t ghttp_transfer_budget_ms(int64_t timeout_ms, uint64_t body_len, int64_t max_kbps);

struct ghttp_request {
    // Set up by the caller.
    std::shared_ptr<const ghttp_checked_url> url;  // null until ghttp_set_uri accepted one
    ghttp_type type = ghttp_type_get;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order first set
    bool header_refused = false;  // a header with CR or LF was offered: never send
    std::vector<ghttp_body_piece> body;
    long timeout_ms = 10000;

    // The exchange.
    ghttp_handle handle;             // taken from this thread's cache for url when prepared
    int64_t budget_ms = 0;           // the whole exchange's time limit
    bool rate_limited = false;       // an upload: its body bytes come from the shared bucket
    bool connection_failed = false;  // the last exchange failed: close, do not give back
    int sends = 0;                   // times libcurl was about to send this exchange's request
    CurlSlistPtr header_list;
    bool prepared = false;
    size_t piece = 0;                // read position: current piece and offset within it
    uint64_t piece_offset = 0;       //
    bool body_file_failed = false;   // the file piece could not be read as announced ...
    std::string body_file_error;     // ... and why
    bool response_too_long = false;  // the response body passed the client's cap
    char curl_error[CURL_ERROR_SIZE] = {};

    // What came back.
    bool timed_out = false;
    std::string error_text = "Unknown Error.";
    int status = 0;
    std::vector<std::pair<std::string, std::string>> response_headers;
    std::string response_body;
};
