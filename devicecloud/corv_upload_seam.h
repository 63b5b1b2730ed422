// Test seams of the form upload, process-wide. The defaults are the real behaviour (the HTTP
// client's 10-second time-out, malloc/calloc for the body); tests change them to reach a
// time-out quickly or a body allocation that fails. Set them before uploads start.
#pragma once

#include <cstddef>

// The time-out handed to each upload's request in milliseconds; 0 restores the client's own.
void CorvUploadSetTimeoutMsForTest(long timeoutMs);
// The allocator of the upload's body memory (zero-filled when zeroed is true); null restores
// the real one. Memory it hands out is released with free.
typedef void* (*CorvUploadAllocFunc)(size_t size, bool zeroed);
void CorvUploadSetAllocatorForTest(CorvUploadAllocFunc alloc);
