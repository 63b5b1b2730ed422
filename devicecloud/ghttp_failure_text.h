// The text a failed ghttp exchange reports. Called by ghttp_process on the thread that owns
// the request, after libcurl gave up on it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "devicecloud/ghttp_request.h"

// Why the exchange of req ended with code (not CURLE_OK).
std::string ghttp_failure_text(ghttp_request& req, CURLcode code);
