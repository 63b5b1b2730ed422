// The digests the verifiers need, over OpenSSL libcrypto: HMAC-SHA1, SHA-256 in hex, and a
// comparison whose time does not depend on where two texts differ. Safe from any thread.
#pragma once

#include <string>

namespace localcloud {

// The 20 raw digest bytes of HMAC-SHA1 keyed with `key` over `data`.
std::string hmac_sha1(const std::string& key, const std::string& data);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(const std::string& data);

// True when both texts are equal; the time taken depends on their lengths only.
bool equal_in_constant_time(const std::string& a, const std::string& b);

}  // namespace localcloud
