// HMAC-SHA1, SHA-256 and constant-time comparison over OpenSSL libcrypto.
#include "tools/localcloud/cloud_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace localcloud {

// Wraps OpenSSL digests for code that checks signatures or records content hashes; the functions
// share no state, and the comparison is meant for signatures, where an early exit would reveal how
// much matched.
std::string hmac_sha1(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
             &len) == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // High four bits go first, so byte 0x3f becomes "3f" and the 32 digest bytes give 64
    // characters.
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so the lengths must agree first.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace localcloud
