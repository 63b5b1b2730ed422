// Test-side builders of what a client of the local cloud sends: upload tokens, multipart bodies
// and device-signed report requests, made with OpenSSL directly from the published formats (not
// with the tool's own code, so that a fault on either side shows). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Base64 of `bytes`; the URL-safe form uses "-" and "_". Padding is kept in both.
std::string test_base64(const std::string& bytes, bool url_safe);

// HMAC-SHA1 digest bytes.
std::string test_hmac_sha1(const std::string& key, const std::string& data);

// {"scope":"<scope>","fileType":1,"deadline":<deadline>}
std::string test_policy(const std::string& scope, int64_t deadline);

// access key ":" url-safe signature of the encoded policy ":" encoded policy.
std::string test_upload_token(const std::string& access_key, const std::string& secret_key,
                              const std::string& policy_json);

// A multipart/form-data body of the fields in order, delimited by `boundary`.
std::string test_multipart(const std::string& boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields);

// The Authorization value "VorlaCorvaneDevice <ak>:<standard base64 HMAC-SHA1>" over
// "POST <path>\nHost: <host>\nContent-Type: <type>\n\n<body>".
std::string test_device_authorization(const std::string& access_key, const std::string& secret_key,
                                      const std::string& path, const std::string& host,
                                      const std::string& content_type, const std::string& body);

// Unix seconds now.
int64_t test_now_seconds();
