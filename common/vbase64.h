// Standard padded base64 and the session and channel identifiers built on it. Pure functions,
// safe from any thread. Used for object keys, the segment report and the request signature.
#pragma once

#include <cstdint>
#include <string>

namespace vbase64 {

// Padded base64 (RFC 4648, "+" and "/") of n bytes; empty for n <= 0.
std::string bs64_encode(const unsigned char* data, int n);

// Session identifier: base64 of v's decimal text with every "=" removed.
std::string getSessionId(int64_t v);

// Channel identifier: padded base64 of s's bytes.
std::string getSessionId(std::string s);

}  // namespace vbase64
