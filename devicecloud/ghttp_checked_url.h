// A request target checked and taken apart once per thread: the daemon sends every upload to
// one URL and every report to another, so each worker thread checks each of them once
// (ghttp_url_usable), splits it once (ghttp_url_parts) and has libcurl parse it once; every
// later request to the same URL text reuses that. Called by ghttp_set_uri on the thread that
// owns the request; each thread keeps its own few entries.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/c_handle.h"
#include "devicecloud/ghttp_url.h"

struct ghttp_checked_url {
    std::string text;
    GhttpUrlParts parts;
    std::string endpoint;  // parts.endpoint(): what a kept-open connection belongs to
    // libcurl's own parse of text, handed to each transfer instead of the text, so that libcurl
    // does not parse the URL again for every request. Only read once made.
    c_handle<CURLU, curl_url_cleanup> parsed;
};

// The checked form of uri, or null when uri cannot be used as a target (or memory is short).
// A request holds on to its entry, so an entry stays valid while any request uses it.
std::shared_ptr<const ghttp_checked_url> ghttp_check_url(const char* uri);
