// An independent check of the device request signature for the loopback tests: rebuilds the
// string to sign from a request as the server received it and signs it with OpenSSL's
// HMAC-SHA1, sharing no code with the signer under test. Test-only; header-only so that the
// device-cloud and pipeline tests can both use it.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "tests/support/raw_http_server.h"

// Standard padded base64 of HMAC-SHA1(key, data).
inline std::string ReferenceSignature(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digestLen);
    unsigned char text[64] = {};
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(digestLen));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

// The string a device signs, rebuilt from what arrived: method, target, Host, Content-Type
// when sent, two line feeds, body.
inline std::string ReferenceStringToSign(const raw_http_request& r) {
    std::string s = r.method + " " + r.target + "\nHost: " + r.header("Host");
    if (r.has_header("Content-Type")) {
        s += "\nContent-Type: " + r.header("Content-Type");
    }
    return s + "\n\n" + r.body;
}

// Whether the request carries exactly one Authorization, "VorlaCorvaneDevice " + accessKey +
// ":" + the signature of what arrived under secretKey.
inline bool SignedBy(const raw_http_request& r, const std::string& accessKey,
                     const std::string& secretKey) {
    return r.header_count("Authorization") == 1 &&
           r.header("Authorization") == "VorlaCorvaneDevice " + accessKey + ":" +
                                            ReferenceSignature(secretKey, ReferenceStringToSign(r));
}
