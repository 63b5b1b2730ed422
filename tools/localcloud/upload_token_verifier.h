// Checks the upload token the object store receives in the form field "token": access key,
// URL-safe base64 HMAC-SHA1 signature of the encoded policy, and the encoded policy whose scope
// and deadline must allow this upload. Called by the upload service; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace localcloud {

struct token_check {
    bool ok = false;
    std::string reason;      // why the token was refused; never holds the token or a secret
    std::string access_key;  // the token's access key, when it could be read
    std::string scope;
    int64_t deadline = 0;
    int64_t file_type = 0;
};

// `accounts` maps access keys to secret keys; `now_seconds` is the Unix time the deadline is
// compared with (a token is good up to and including its deadline second).
token_check check_upload_token(const std::string& token, const std::string& object_key,
                               const std::string& bucket,
                               const std::map<std::string, std::string>& accounts,
                               int64_t now_seconds);

}  // namespace localcloud
