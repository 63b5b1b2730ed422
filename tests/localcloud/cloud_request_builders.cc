// OpenSSL-based builders of tokens, forms and device signatures for the local cloud's tests.
#include "tests/localcloud/cloud_request_builders.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <vector>

// Turns plain strings into the credentials and bodies that a client sends. For an upload token the
// policy text is base64-encoded, the encoded text is signed with HMAC-SHA1, and access key,
// signature and encoded policy are joined by colons. Device authorization signs a request text the
// same way but keeps the standard alphabet. No state is kept between calls.
std::string test_base64(const std::string& bytes, bool url_safe) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: a 20-byte digest needs 4 * 7 + 1 = 29, and n is then 28.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
    if (url_safe) {
        for (char& c : text) {
            if (c == '+')
                c = '-';
            if (c == '/')
                c = '_';
        }
    }
    return text;
}

std::string test_hmac_sha1(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &len);
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string test_policy(const std::string& scope, int64_t deadline) {
    return "{\"scope\":\"" + scope + "\",\"fileType\":1,\"deadline\":" + std::to_string(deadline) +
           "}";
}

std::string test_upload_token(const std::string& access_key, const std::string& secret_key,
                              const std::string& policy_json) {
    // The signature covers this encoded text, not the JSON, so the very same string must be signed
    // and sent.
    std::string encoded = test_base64(policy_json, true);
    return access_key + ":" + test_base64(test_hmac_sha1(secret_key, encoded), true) + ":" +
           encoded;
}

std::string test_multipart(const std::string& boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
    // Each "--" is written ahead of the boundary that completes it, be it the next field's or the
    // closing one. Values go in unescaped, so callers can send raw bytes.
    std::string body = "--";
    for (const auto& f : fields) {
        body += boundary + "\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" +
                f.second + "\r\n--";
    }
    return body + boundary + "--\r\n";
}

std::string test_device_authorization(const std::string& access_key, const std::string& secret_key,
                                      const std::string& path, const std::string& host,
                                      const std::string& content_type, const std::string& body) {
    // The host must equal the Host header sent, port included, or the signature won't match.
    std::string to_sign =
        "POST " + path + "\nHost: " + host + "\nContent-Type: " + content_type + "\n\n" + body;
    return "VorlaCorvaneDevice " + access_key + ":" +
           test_base64(test_hmac_sha1(secret_key, to_sign), false);
}

int64_t test_now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
