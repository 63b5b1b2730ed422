// corvSimpleHttpRequest: the one exchange under CorvSimpleHttpGet/Post(WithToken). Safe from
// any thread; each call owns its request.
#pragma once

// Sends a GET (isPost false) or POST over the HTTP client. For a POST, Content-Type defaults
// to "application/x-www-form-urlencoded" and the body is sent when bodyLen is above 0 and body
// is given. A token (at most 100 bytes) is sent as "Authorization: VorlaCorvaneDevice <token>".
// 0 for a 2xx answer: *respLen = full body length, at most respCap - 1 bytes and a NUL copied
// into resp. Outside 2xx the status itself, resp and *respLen untouched. Otherwise -1000,
// -2000, -2100, -2200 or -7000, each with its line on standard output.
int corvSimpleHttpRequest(bool isPost, const char* url, char* resp, int respCap, int* respLen,
                          const char* body, int bodyLen, const char* contentType, const char* token,
                          int tokenLen);
