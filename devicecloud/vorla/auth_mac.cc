// HMAC-SHA1 signatures of the storage SDK over OpenSSL libcrypto. Safe from any thread: each
// thread keeps its own fetched HMAC algorithm and context (see thread_hmac_sha1), nothing else
// is kept between calls.
#include "devicecloud/vorla/auth_mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

#include "common/c_handle.h"
#include "devicecloud/vorla/b64.h"
#include "devicecloud/vorla/memory.h"

namespace {

constexpr unsigned kSha1DigestLength = 20;

// OpenSSL 3's one-shot HMAC looks the algorithm up in its provider tables at every call, a
// third of a token's signing work; a worker signs one token per file, so each thread fetches
// HMAC-SHA1 once and keys its own context anew for every signature.
class thread_hmac_sha1 {
  public:
    thread_hmac_sha1() {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (mac_)
            ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
        if (!ctx_)
            return;
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        ok_ = EVP_MAC_CTX_set_params(ctx_.get(), params) == 1;
    }

    // The 20-byte digest of data keyed with key into out; false on any failure.
    bool sign(const char* key, size_t key_len, const char* data, size_t data_len,
              unsigned char (&out)[kSha1DigestLength]) {
        // A key of no bytes is still a key: OpenSSL only takes one through a non-null pointer.
        static const unsigned char kNoKey[1] = {0};
        const auto* key_bytes = key_len > 0 ? reinterpret_cast<const unsigned char*>(key) : kNoKey;
        size_t out_len = 0;
        return ok_ && EVP_MAC_init(ctx_.get(), key_bytes, key_len, nullptr) == 1 &&
               EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data), data_len) ==
                   1 &&
               EVP_MAC_final(ctx_.get(), out, &out_len, sizeof out) == 1 &&
               out_len == kSha1DigestLength;
    }

  private:
    c_handle<EVP_MAC, EVP_MAC_free> mac_;
    c_handle<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx_;
    bool ok_ = false;
};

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
    thread_local thread_hmac_sha1 hmac;
    unsigned char digest[kSha1DigestLength];
    if (!hmac.sign(secret_key, key_len, data, std::strlen(data), digest))
        return nullptr;
    VorlaText encoded(Vorla_Memory_Encode(digest, kSha1DigestLength));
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
