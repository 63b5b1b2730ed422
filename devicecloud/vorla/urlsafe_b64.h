// URL-safe base64 (RFC 4648 base64url, "-" and "_", "=" padding kept, no line breaks): the
// encoder under the storage SDK's text encoders. Pure function, safe from any thread.
#pragma once

#include <cstddef>

// With a null `dest`, returns the length the encoding needs, 4 x ceil(srcSize / 3), and writes
// nothing. With `destLen` below that length, writes nothing and returns 0. Otherwise writes the
// characters, without a NUL, and returns their number. Returns 0 when the length would not fit
// a size_t.
size_t urlsafe_b64_encode(const void* src, size_t srcSize, char* dest, size_t destLen);
