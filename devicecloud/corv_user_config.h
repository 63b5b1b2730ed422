// CorvGetUserConfig: the device-authorized GET of the user's configuration. Synchronous;
// keeps no state and may run on any thread, each caller with its own buffer.
#pragma once

// A GET of url with "Authorization: VorlaCorvaneDevice <token>" (tokenLen bytes, at most
// 100). Results, printed lines and response copy rules are those of
// CorvSimpleHttpGetWithToken: 0 for a 2xx answer with *respLen set to the full body length and
// at most respCap - 1 bytes and a NUL copied into resp; the status itself outside 2xx; -1000,
// -2000, -2100, -2200 or -7000 on failure.
int CorvGetUserConfig(const char* url, char* resp, int respCap, int* respLen, const char* token,
                      int tokenLen);
