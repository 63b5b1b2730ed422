// HmacSha1: the keyed digest beneath the device request signature, on wolfSSL's HMAC.
// Called by GetHttpRequestSign and the further device operations. Keeps no state; safe from
// any thread.
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/hmac.h>

#include "devicecloud/corv_security.h"

namespace {

// Owns an initialised wolfSSL HMAC context; wc_HmacFree releases whatever it holds.
class hmac_context {
  public:
    hmac_context() : ok_(wc_HmacInit(&hmac_, nullptr, INVALID_DEVID) == 0) {}
    ~hmac_context() {
        if (ok_) {
            wc_HmacFree(&hmac_);
        }
    }
    hmac_context(const hmac_context&) = delete;
    hmac_context& operator=(const hmac_context&) = delete;

    bool ok() const { return ok_; }
    Hmac* get() { return &hmac_; }

  private:
    Hmac hmac_{};
    bool ok_;
};

}  // namespace

int HmacSha1(const char* key, int keyLen, const char* data, int dataLen, char* out, int* outLen) {
    if (keyLen < 0 || dataLen < 0 || out == nullptr || outLen == nullptr ||
        (key == nullptr && keyLen > 0) || (data == nullptr && dataLen > 0)) {
        return kCorvHmacFailed;
    }
    hmac_context ctx;
    if (!ctx.ok()) {
        return kCorvHmacFailed;
    }
    // wolfSSL is never handed a null pointer, not even for zero bytes.
    static const byte kEmpty[1] = {0};
    const byte* keyBytes = keyLen > 0 ? reinterpret_cast<const byte*>(key) : kEmpty;
    const byte* dataBytes = dataLen > 0 ? reinterpret_cast<const byte*>(data) : kEmpty;
    byte digest[WC_SHA_DIGEST_SIZE];
    if (wc_HmacSetKey(ctx.get(), WC_SHA, keyBytes, static_cast<word32>(keyLen)) != 0 ||
        wc_HmacUpdate(ctx.get(), dataBytes, static_cast<word32>(dataLen)) != 0 ||
        wc_HmacFinal(ctx.get(), digest) != 0) {
        return kCorvHmacFailed;
    }
    for (int i = 0; i < WC_SHA_DIGEST_SIZE; ++i) {
        out[i] = static_cast<char>(digest[i]);
    }
    *outLen = WC_SHA_DIGEST_SIZE;
    return kCorvOk;
}
