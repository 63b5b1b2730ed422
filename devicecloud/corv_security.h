// The device SDK's request signature, its simple (optionally device-signed) requests, and
// its clock functions. Plain functions; apart from CorvInitTime they keep no state and may
// run on any thread.
#pragma once

#include <cstdint>
#include <ctime>

// HMAC-SHA1 (wolfSSL): 0 with 20 bytes in out and *outLen = 20; -2500 on any failure.
int HmacSha1(const char* key, int keyLen, const char* data, int dataLen, char* out, int* outLen);

// Signs a request: 28 characters of standard base64 written to output (no NUL), *outputLen
// set to 28. 0, or a negative code (-1000, -2100, -2500, ...).
int GetHttpRequestSign(const char* key, int keyLen, const char* method, const char* url,
                       const char* contentType, const char* body, int bodyLen, char* output,
                       int* outputLen);

// Simple requests. 0 for a 2xx answer (response copied, *respLen set to the full body
// length); the HTTP status itself outside 2xx; -1000, -2000, -2100 or -7000 on failure.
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
