// Fuzz target: the device request signature. Random methods, URLs, content types, bodies
// and keys go through corvBuildStringToSign, which must give exactly the documented string or
// its documented refusal, and GetHttpRequestSign, whose 28 characters must equal an HMAC-SHA1
// computed apart with OpenSSL, written into an area of exactly 28 bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/c_handle.h"
#include "devicecloud/corv_security.h"
#include "devicecloud/request_sign.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr int kSignatureLen = 28;

// A C string argument: the text up to its first NUL, or null.
struct c_text_arg {
    bool present = false;
    std::string text;
    const char* get() const { return present ? text.c_str() : nullptr; }
};

c_text_arg c_text(FuzzedDataProvider& in, size_t max, bool may_be_null) {
    c_text_arg t;
    t.present = !may_be_null || in.ConsumeBool();
    std::string raw = in.ConsumeRandomLengthString(max);
    t.text = raw.substr(0, raw.find('\0'));
    return t;
}

std::string url_text(FuzzedDataProvider& in) {
    static const char* const kSchemes[] = {"http://", "https://", "", "http", "https:/"};
    std::string url = kSchemes[in.ConsumeIntegralInRange<size_t>(0, 4)];
    std::string rest = in.ConsumeRandomLengthString(260);
    return url + rest.substr(0, rest.find('\0'));
}

// The string to sign as documented, built without looking at the implementation; the result
// code when the request cannot be signed.
int expected_string(const c_text_arg& method, const std::string& url, const c_text_arg& type,
                    const std::string& body, int body_len, std::string* out) {
    if (url.size() >= static_cast<size_t>(kCorvMaxSignedUrlLen))
        return kCorvUrlTooLong;
    const size_t host_start = url.rfind("https", 0) == 0 ? 8 : 7;
    if (url.size() < host_start)
        return kCorvBadUrl;
    const size_t slash = url.find('/', host_start);
    if (slash == std::string::npos)
        return kCorvBadUrl;
    *out = (method.present ? method.text : std::string()) + " " + url.substr(slash) +
           "\nHost: " + url.substr(host_start, slash - host_start);
    if (type.present)
        *out += "\nContent-Type: " + type.text;
    *out += "\n\n";
    if (body_len > 0)
        out->append(body, 0, static_cast<size_t>(body_len));
    return kCorvOk;
}

std::string openssl_signature(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    FUZZ_CHECK(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
                    &digest_len) != nullptr);
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // GetHttpRequestSign prints a line per call; the fuzzer's own report goes to stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const c_text_arg method = c_text(in, 16, true);
    const std::string url = url_text(in);
    const c_text_arg type = c_text(in, 64, true);
    const std::string key = in.ConsumeRandomLengthString(80);
    const bool has_body = in.ConsumeBool();
    const bool short_len = in.ConsumeBool();
    const std::string body = in.ConsumeRemainingBytesAsString();
    // Callers pass a length up to the body's size; zero and negative lengths mean no body.
    int body_len = static_cast<int>(body.size());
    if (short_len)
        body_len = body_len / 2 - 1;
    const char* body_ptr = has_body ? body.data() : nullptr;
    if (!has_body)
        body_len = body_len < 0 ? body_len : 0;

    std::string expected;
    const int expected_ret = expected_string(method, url, type, body, body_len, &expected);

    std::string built = "untouched";
    const int ret =
        corvBuildStringToSign(method.get(), url.c_str(), type.get(), body_ptr, body_len, &built);
    FUZZ_CHECK(ret == expected_ret);
    FUZZ_CHECK(built == (ret == kCorvOk ? expected : std::string("untouched")));

    c_handle<char, std::free> output(static_cast<char*>(std::malloc(kSignatureLen)));
    FUZZ_CHECK(output != nullptr);
    std::memset(output.get(), '#', kSignatureLen);
    int output_len = -5;
    const int sign_ret =
        GetHttpRequestSign(key.data(), static_cast<int>(key.size()), method.get(), url.c_str(),
                           type.get(), body_ptr, body_len, output.get(), &output_len);
    if (expected_ret != kCorvOk) {
        FUZZ_CHECK(sign_ret == expected_ret);
    }
    if (sign_ret != kCorvOk) {
        FUZZ_CHECK(output_len == -5);
        FUZZ_CHECK(std::string(output.get(), kSignatureLen) == std::string(kSignatureLen, '#'));
        return 0;
    }
    FUZZ_CHECK(expected_ret == kCorvOk);
    FUZZ_CHECK(output_len == kSignatureLen);
    FUZZ_CHECK(std::string(output.get(), kSignatureLen) == openssl_signature(key, expected));
    return 0;
}
