// The one base64 encoder of the daemon (RFC 4648), with the alphabet and the padding as the
// caller's choice. The session identifiers and the device request signature use the standard
// alphabet; the storage SDK's upload token uses the URL-safe one. Pure functions, safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>

namespace base64 {

enum class alphabet { standard, url_safe };
enum class padding { keep, drop };

// Characters needed for `count` bytes; 0 when that length would not fit a size_t.
size_t encoded_length(size_t count, padding pad);

// Writes exactly encoded_length(count, pad) characters to `out`, without a NUL.
void encode_into(const void* src, size_t count, alphabet abc, padding pad, char* out);

std::string encode(const void* src, size_t count, alphabet abc, padding pad);

}  // namespace base64
