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
using HandleCache = std::vector<ghttp_handle>;

HandleCache& this_thread_cache() {
    thread_local HandleCache cache;
    return cache;
}

}  // namespace

ghttp_handle ghttp_take_handle(const std::string& endpoint, const std::string& ca_file) {
    HandleCache& cache = this_thread_cache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->endpoint == endpoint) {
            ghttp_handle handle = std::move(*it);
            cache.erase(it);
            // The CA file changed since (only tests change it): the handle and its
            // connection close here, a new one is made for the new CAs.
            if (handle.ca_file != ca_file)
                break;
            return handle;
        }
    }
    return ghttp_handle{};
}

void ghttp_give_back_handle(ghttp_handle handle) {
    if (!handle.curl || handle.endpoint.empty())
        return;
    // Drops what pointed into the finished request and could be touched while the handle
    // waits (its error text buffer, header list and parsed URL); the callbacks' data is set
    // again before the next request. The open connection, the TLS session, the name cache and
    // the fixed options stay with the handle.
    curl_easy_setopt(handle.curl.get(), CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(handle.curl.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle.curl.get(), CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    HandleCache& cache = this_thread_cache();
    for (auto& entry : cache) {
        if (entry.endpoint == handle.endpoint)
            return;  // one connection per endpoint: the spare one closes here
    }
    if (cache.size() >= kMaxCachedEndpoints)
        cache.erase(cache.begin());
    cache.push_back(std::move(handle));
}
