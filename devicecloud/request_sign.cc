// GetHttpRequestSign: signs a device request (method, URL, content type, body) with the device
// secret key into 28 characters of standard base64. Called by the segment report and the
// further device operations. Keeps no state; safe from any thread.
#include "devicecloud/request_sign.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/progress_line.h"
#include "common/vbase64.h"
#include "devicecloud/corv_security.h"

namespace {

constexpr int kDigestLen = 20;
constexpr int kSignatureLen = 28;

}  // namespace

int corvBuildStringToSign(const char* method, const char* url, const char* contentType,
                          const char* body, int bodyLen, std::string* out) {
    if (url == nullptr || out == nullptr) {
        return kCorvBadUrl;
    }
    const size_t urlLen = std::strlen(url);
    if (urlLen >= static_cast<size_t>(kCorvMaxSignedUrlLen)) {
        return kCorvUrlTooLong;
    }
    // Only the fifth character tells the schemes apart; a URL shorter than the scheme has no
    // host start inside it and therefore no path.
    const size_t hostStart = (std::strncmp(url, "http", 4) == 0 && url[4] == 's') ? 8 : 7;
    if (urlLen < hostStart) {
        return kCorvBadUrl;
    }
    const char* slash = std::strchr(url + hostStart, '/');
    if (slash == nullptr) {
        return kCorvBadUrl;
    }
    const char* host = url + hostStart;
    const size_t hostLen = static_cast<size_t>(slash - host);
    try {
        std::string s;
        s.reserve(urlLen + (bodyLen > 0 ? static_cast<size_t>(bodyLen) : 0) + 256);
        s += method != nullptr ? method : "";
        s += ' ';
        s += slash;
        s += "\nHost: ";
        s.append(host, hostLen);
        if (contentType != nullptr) {
            s += "\nContent-Type: ";
            s += contentType;
        }
        s += "\n\n";
        if (bodyLen > 0 && body != nullptr) {
            s.append(body, static_cast<size_t>(bodyLen));
        }
        out->swap(s);
    } catch (const std::bad_alloc&) {
        return kCorvNoMemory;
    }
    return kCorvOk;
}

int GetHttpRequestSign(const char* key, int keyLen, const char* method, const char* url,
                       const char* contentType, const char* body, int bodyLen, char* output,
                       int* outputLen) {
    if (output == nullptr || outputLen == nullptr) {
        return kCorvNoMemory;
    }
    int ret = kCorvOk;
    char digest[kDigestLen];
    int digestLen = 0;
    {
        std::string toSign;
        ret = corvBuildStringToSign(method, url, contentType, body, bodyLen, &toSign);
        if (ret != kCorvOk) {
            return ret;
        }
        if (toSign.size() > static_cast<size_t>(INT_MAX)) {
            return kCorvNoMemory;
        }
        ret = HmacSha1(key, keyLen, toSign.data(), static_cast<int>(toSign.size()), digest,
                       &digestLen);
    }
    // A failed digest leaves nothing worth writing: the caller's output keeps what it held.
    if (ret != kCorvOk || digestLen != kDigestLen) {
        return ret != kCorvOk ? ret : kCorvHmacFailed;
    }
    std::string signature;
    try {
        signature =
            vbase64::bs64_encode(reinterpret_cast<const unsigned char*>(digest), kDigestLen);
    } catch (const std::bad_alloc&) {
        return kCorvNoMemory;
    }
    if (signature.size() != static_cast<size_t>(kSignatureLen)) {
        return kCorvHmacFailed;
    }
    progress_line("GetHttpRequestSign signature length:%d\n", static_cast<int>(signature.size()));
    std::memcpy(output, signature.data(), kSignatureLen);
    *outputLen = kSignatureLen;
    return kCorvOk;
}
