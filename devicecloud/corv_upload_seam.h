// Test seam of the form upload, process-wide. The default is the real behaviour
// (malloc/calloc for the body); tests change it to reach a body allocation that fails. Set it
// before uploads start.
#pragma once

#include <cstddef>

// The allocator of the upload's body memory (zero-filled when zeroed is true); null restores
// the real one. Memory it hands out is released with free.
typedef void* (*CorvUploadAllocFunc)(size_t size, bool zeroed);
void CorvUploadSetAllocatorForTest(CorvUploadAllocFunc alloc);
