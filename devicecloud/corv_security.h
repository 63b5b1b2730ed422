// The device SDK's request signature, its simple (optionally device-signed) requests, and
// its clock functions. Plain functions; apart from CorvInitTime they keep no state and may
// run on any thread.
#pragma once

#include <cstdint>
#include <ctime>

// Result codes of the signing and simple-request operations. A request can also return the
// HTTP status of a response outside 200 to 299, which is always positive.
enum CorvSecurityResult {
    kCorvOk = 0,
    kCorvNoMemory = -1000,      // request object or signing buffer not available
    kCorvTimeout = -2000,       // the exchange ran out of time
    kCorvBadUrl = -2100,        // URL refused by the HTTP client, or no path to sign
    kCorvUrlTooLong = -2110,    // URL of 192 characters or more: not signed, not sent
    kCorvTokenTooLong = -2200,  // token above 100 bytes (or a negative length): nothing sent
    kCorvHmacFailed = -2500,    // the keyed digest failed
    kCorvSendFailed = -7000,    // the request could not be prepared, or the exchange failed
};
// A token is at most this many bytes, so that the Authorization value stays within 119.
constexpr int kCorvMaxTokenLen = 100;
// URLs this long or longer are refused by the signature.
constexpr int kCorvMaxSignedUrlLen = 192;

// HMAC-SHA1 (wolfSSL): 0 with 20 bytes in out and *outLen = 20; -2500 on any failure.
int HmacSha1(const char* key, int keyLen, const char* data, int dataLen, char* out, int* outLen);

// Signs a request: 28 characters of standard base64 written to output (no NUL), *outputLen
// set to 28. 0, or a negative code (-1000, -2100, -2110, -2500); on failure output and
// *outputLen are left untouched. Prints one line with the signature's length, never the
// signature.
int GetHttpRequestSign(const char* key, int keyLen, const char* method, const char* url,
                       const char* contentType, const char* body, int bodyLen, char* output,
                       int* outputLen);

// Simple requests. 0 for a 2xx answer (response copied, *respLen set to the full body
// length); the HTTP status itself outside 2xx, response left untouched; -1000, -2000, -2100,
// -2200 or -7000 on failure. A token is sent as "Authorization: VorlaCorvaneDevice <token>".
int CorvSimpleHttpGet(const char* url, char* resp, int respCap, int* respLen);
int CorvSimpleHttpGetWithToken(const char* url, char* resp, int respCap, int* respLen,
                               const char* token, int tokenLen);
int CorvSimpleHttpPost(const char* url, char* resp, int respCap, int* respLen, const char* body,
                       int bodyLen, const char* contentType);
int CorvSimpleHttpPostWithToken(const char* url, char* resp, int respCap, int* respLen,
                                const char* body, int bodyLen, const char* contentType,
                                const char* token, int tokenLen);

// Real-time clock in nanoseconds and milliseconds since the Unix epoch.
int64_t CorvGetCurrentNanosecond();
int64_t CorvGetCurrentMillisecond();
// Records the monotonic clock's resolution in tmResolution; returns 0.
int CorvInitTime();
extern struct timespec tmResolution;
