// get_upload_token: the service's entry to the storage SDK's upload token. Called by the
// upload cycle once per file; the token is released with Vorla_Free.
#pragma once

#include <cstdint>
#include <string>

// A new heap token for g_bucket, valid for one hour, or null when memory is short. Its
// deadline is counted from the local clock moved by clock_correction_s seconds: the object
// store's time, once the upload cycle found the local clock far from it.
char* get_upload_token(const std::string& accessKey, const std::string& secretKey,
                       int64_t clock_correction_s = 0);

// Releases memory handed out by the storage SDK; null is allowed.
void Vorla_Free(void* addr);
