// get_upload_token: the service's entry to the storage SDK's upload token. Called by the
// upload cycle once per file; the token is released with Vorla_Free.
#pragma once

#include <cstdint>
#include <string>

// A new heap token for bucket, valid for one hour, or null when memory is short. Its
// deadline is counted from the local clock moved by clock_correction_s seconds: the object
// store's time, once the upload cycle found the local clock far from it. The caller passes
// the bucket and the keys of one settings snapshot, so a token never mixes two reloads.
char* get_upload_token(const std::string& bucket, const std::string& accessKey,
                       const std::string& secretKey, int64_t clock_correction_s = 0);

// Releases memory handed out by the storage SDK; null is allowed.
void Vorla_Free(void* addr);
