// Heap memory of the storage SDK and its allocation seam. Safe from any thread; the seam itself
// is only changed by tests.
#include "devicecloud/vorla/memory.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<VorlaAllocFn> g_alloc{nullptr};

}  // namespace

void* Vorla_Malloc(size_t size) {
    const VorlaAllocFn fn = g_alloc.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(size) : std::malloc(size);
}

void Vorla_Free(void* addr) {
    std::free(addr);
}

void Vorla_SetAllocator(VorlaAllocFn fn) {
    g_alloc.store(fn, std::memory_order_relaxed);
    if (fn == nullptr) {
        cJSON_InitHooks(nullptr);  // back to malloc and free
        return;
    }
    cJSON_Hooks hooks{fn, std::free};
    cJSON_InitHooks(&hooks);
}
