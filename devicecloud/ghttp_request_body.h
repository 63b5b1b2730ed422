// The request body's side of an exchange: its length, whether it is read from a file, and the
// read and seek callbacks libcurl calls to get it (set once per handle by
// ghttp_transfer_options.cc). Called on the thread that owns the request.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "devicecloud/ghttp_request.h"

// The whole body's length in bytes, all pieces together.
uint64_t ghttp_body_length(const ghttp_request& req);

// True when some piece of the body is read from a file (an upload).
bool ghttp_has_file_piece(const ghttp_request& req);

// CURLOPT_READFUNCTION with the request as userdata: fills out with the next body bytes.
size_t ghttp_read_body(char* out, size_t size, size_t count, void* userdata);

// CURLOPT_SEEKFUNCTION with the request as userdata: only a rewind to the start is possible.
int ghttp_seek_body(void* userdata, curl_off_t offset, int origin);
