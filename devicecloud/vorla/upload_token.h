// get_upload_token: the service's entry to the storage SDK's upload token. Called by the
// upload cycle once per file; the token is released with Vorla_Free.
#pragma once

#include <string>

// A new heap token for g_bucket, valid for one hour, or null when memory is short.
char* get_upload_token(const std::string& accessKey, const std::string& secretKey);

// Releases memory handed out by the storage SDK; null is allowed.
void Vorla_Free(void* addr);
