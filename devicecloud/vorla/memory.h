// Heap memory of the storage SDK: every text the SDK hands out comes from Vorla_Malloc and is
// released with Vorla_Free. VorlaText owns such a text inside the SDK. Vorla_SetAllocator is a
// test seam that lets a test fail allocations on demand; production never calls it.
#pragma once

#include <cstddef>

#include "common/c_handle.h"

void* Vorla_Malloc(size_t size);

// Releases memory that the SDK handed out; null is allowed.
void Vorla_Free(void* addr);

using VorlaText = c_handle<char, Vorla_Free>;

// Test seam. Routes every SDK allocation, those of cJSON included, through `fn`, which must
// return memory that free() releases (or null to simulate exhaustion); null restores malloc.
// It changes cJSON's process-wide hooks, so call it only while no other thread uses cJSON.
using VorlaAllocFn = void* (*)(size_t);
void Vorla_SetAllocator(VorlaAllocFn fn);
