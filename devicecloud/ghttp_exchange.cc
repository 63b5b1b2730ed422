// One ghttp exchange over libcurl's easy interface: ghttp_prepare finds the request a handle
// and has its transfer options set (ghttp_transfer_options.h), ghttp_process performs it and
// keeps the response, or the failure's text (ghttp_failure_text.h). Called by the thread that
// owns the request.
//
// Connections stay open between requests of one thread (ghttp_connection_cache.h); any failed
// exchange closes its connection.
#include <chrono>
#include <string>
#include <utility>

#include "devicecloud/ghttp.h"

#include "common/task_watch.h"
#include "devicecloud/clock_offset.h"
#include "devicecloud/ghttp_connection_cache.h"
#include "devicecloud/ghttp_failure_text.h"
#include "devicecloud/ghttp_request.h"
#include "devicecloud/ghttp_request_body.h"
#include "devicecloud/ghttp_transfer_options.h"
#include "devicecloud/ghttp_transport.h"
#include "devicecloud/upload_rate_limit.h"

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
            if (!req->handle.curl || !ghttp_apply_fixed_options(req->handle.curl.get(), ca_file)) {
                req->handle = ghttp_handle{};
                return -1;
            }
            req->handle.endpoint = endpoint;
            req->handle.ca_file = std::move(ca_file);
            req->handle.upload_buffer_bytes = kGhttpDefaultUploadBufferBytes;
        }
    }
    if (!ghttp_apply_request_options(*req, ghttp_body_length(*req)))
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
    // No upload starts during a pause of the upload timetable, even one whose scheduler asked
    // a moment before the pause's minute; nothing was sent, so the connection stays.
    if (req->rate_limited) {
        const std::string pause = ghttp_upload_pause_entry();
        if (!pause.empty()) {
            req->error_text = "uploads paused by the upload timetable (" + pause + ")";
            return ghttp_error;
        }
    }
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
    const auto began = std::chrono::system_clock::now();
    CURLcode code = curl_easy_perform(req->handle.curl.get());
    long status = 0;
    if (curl_easy_getinfo(req->handle.curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        req->status = static_cast<int>(status);
    }
    if (req->status != 0) {
        // Every answer tells the peer's time: how far this clock is from it.
        clock_offset_record(req->url->endpoint, ghttp_get_header(req, "Date"), began,
                            std::chrono::system_clock::now());
    }
    if (code == CURLE_OK) {
        req->error_text.clear();
        req->connection_failed = false;
        return ghttp_done;
    }
    // A body file's trouble or an over-long response is what failed, whatever libcurl says.
    req->timed_out =
        code == CURLE_OPERATION_TIMEDOUT && !req->body_file_failed && !req->response_too_long;
    req->error_text = ghttp_failure_text(*req, code);
    return ghttp_error;
}
