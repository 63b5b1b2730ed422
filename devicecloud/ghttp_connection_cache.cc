// The per-thread cache of easy handles behind ghttp's kept-open connections. Only the owning
// thread touches its cache, so no lock is needed; the handles close with the thread.
#include "devicecloud/ghttp_connection_cache.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// The daemon talks to two endpoints; a few more spare tests that talk to many servers from one
// thread the cost of idle sockets.
constexpr size_t kMaxCachedEndpoints = 4;

// Oldest first; at most one handle per endpoint.
using HandleCache = std::vector<std::pair<std::string, CurlEasyPtr>>;

HandleCache& this_thread_cache() {
    thread_local HandleCache cache;
    return cache;
}

}  // namespace

CurlEasyPtr ghttp_take_handle(const std::string& endpoint) {
    HandleCache& cache = this_thread_cache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == endpoint) {
            CurlEasyPtr handle = std::move(it->second);
            cache.erase(it);
            return handle;
        }
    }
    return CurlEasyPtr(curl_easy_init());
}

void ghttp_give_back_handle(const std::string& endpoint, CurlEasyPtr handle) {
    if (!handle || endpoint.empty())
        return;
    // Drops the callbacks and buffers that pointed into the finished request; the open
    // connection, the TLS session and the name cache stay with the handle.
    curl_easy_reset(handle.get());
    HandleCache& cache = this_thread_cache();
    for (auto& entry : cache) {
        if (entry.first == endpoint)
            return;  // one connection per endpoint: the spare one closes here
    }
    if (cache.size() >= kMaxCachedEndpoints)
        cache.erase(cache.begin());
    cache.emplace_back(endpoint, std::move(handle));
}
