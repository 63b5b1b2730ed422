// The storage SDK's URL-safe base64 of texts and byte ranges into new heap texts. Called while
// a token is made; safe from any thread.
#pragma once

#include <cstddef>

// URL-safe base64 of the bytes of the NUL-terminated `buf` (the NUL not included), as a new
// NUL-terminated text of exactly the needed length, released with Vorla_Free. Null when memory
// is short or `buf` is null.
char* Vorla_String_Encode(const char* buf);

// The same for `cb` bytes at `buf`; a null `buf` is allowed only with `cb` 0.
char* Vorla_Memory_Encode(const void* buf, size_t cb);
