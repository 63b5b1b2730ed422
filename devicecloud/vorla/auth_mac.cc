// HMAC-SHA1 signatures of the storage SDK over OpenSSL libcrypto. Safe from any thread; keeps
// no state between calls.
#include "devicecloud/vorla/auth_mac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>

#include "devicecloud/vorla/b64.h"
#include "devicecloud/vorla/memory.h"

namespace {

constexpr unsigned kSha1DigestLength = 20;

// A new heap text holding `a`, ":" and `b`, or null when memory is short.
char* JoinWithColon(const char* a, const char* b) {
    const size_t a_len = std::strlen(a);
    const size_t b_len = std::strlen(b);
    auto* text = static_cast<char*>(Vorla_Malloc(a_len + 1 + b_len + 1));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, a, a_len);
    text[a_len] = ':';
    std::memcpy(text + a_len + 1, b, b_len);
    text[a_len + 1 + b_len] = '\0';
    return text;
}

}  // namespace

char* Vorla_Mac_Sign(const Vorla_Mac* self, const char* data) {
    if (self == nullptr || data == nullptr) {
        return nullptr;
    }
    const char* access_key = self->accessKey != nullptr ? self->accessKey : "";
    const char* secret_key = self->secretKey != nullptr ? self->secretKey : "";
    const size_t key_len = std::strlen(secret_key);
    if (key_len > INT_MAX) {
        return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    if (HMAC(EVP_sha1(), secret_key, static_cast<int>(key_len),
             reinterpret_cast<const unsigned char*>(data), std::strlen(data), digest,
             &digest_len) == nullptr ||
        digest_len != kSha1DigestLength) {
        return nullptr;
    }
    VorlaText encoded(Vorla_Memory_Encode(digest, digest_len));
    if (!encoded) {
        return nullptr;
    }
    return JoinWithColon(access_key, encoded.get());
}

char* Vorla_Mac_SignToken(const Vorla_Mac* self, const char* policy_str) {
    if (self == nullptr || policy_str == nullptr) {
        return nullptr;
    }
    VorlaText encoded_policy(Vorla_String_Encode(policy_str));
    if (!encoded_policy) {
        return nullptr;
    }
    VorlaText signature(Vorla_Mac_Sign(self, encoded_policy.get()));
    if (!signature) {
        return nullptr;
    }
    return JoinWithColon(signature.get(), encoded_policy.get());
}
