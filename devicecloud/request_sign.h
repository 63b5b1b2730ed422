// The string to sign of the device request signature, built on its own so that it can be
// checked byte for byte. Used by GetHttpRequestSign. Pure function, safe from any thread.
#pragma once

#include <string>

// Builds: method, " ", path with query, "\n", "Host: ", host with port, then "\n",
// "Content-Type: " and the type when one is given, then "\n\n" and bodyLen body bytes when
// bodyLen is above 0. The host starts after "https://" or "http://"; the path runs from the
// first "/" after it to the end of the URL.
// 0 with *out filled; kCorvBadUrl when the URL has no path; kCorvUrlTooLong for a URL of 192
// characters or more; kCorvNoMemory when the string cannot be had. *out is untouched on failure.
int corvBuildStringToSign(const char* method, const char* url, const char* contentType,
                          const char* body, int bodyLen, std::string* out);
