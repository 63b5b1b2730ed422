// Sets the options of a ghttp exchange's libcurl transfer: once per kept handle, and once per
// request on it. Called by ghttp_prepare on the thread that owns the request.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "devicecloud/ghttp_request.h"

// libcurl's own send buffer size, which a new handle starts with.
constexpr long kGhttpDefaultUploadBufferBytes = 64 * 1024;

// The options every request of a new handle shares, TLS checks against ca_file ("" for the
// system's CA store) included; false when libcurl refused one.
bool ghttp_apply_fixed_options(CURL* curl, const std::string& ca_file);

// Everything that can differ between two requests on one handle, set to this request's value
// or back to libcurl's default, so no request inherits from the last; also sets req.budget_ms.
// body_len is the request body's whole length. False when libcurl refused an option.
bool ghttp_apply_request_options(ghttp_request& req, uint64_t body_len);
