// Whose trouble a failed upload or report is: the service's (every request would meet it
// alike, so the pass stops sending there and backs off) or one request's own (that file or
// that report backs off alone while the others go on). Pure functions; any thread.
#pragma once

#include <cstdint>

enum class failure_scope {
    service,  // transport error, time-out, 5xx, 429, 401/403 of the store, an internal fault
    one_item  // another 4xx, a file that cannot be read, a channel's own key trouble
};

// For CorvUploadFile's result and the status code of its result record.
failure_scope upload_failure_scope(int ret, int status);
// For up_ts_info's result: an HTTP status outside 2xx, or a negative code. Reports are signed
// with each channel's own keys, so a 401/403 there is that channel's trouble.
failure_scope report_failure_scope(int32_t ret);
