// Bounded getaddrinfo for the ghttp client. getaddrinfo has no time limit of its own, so it
// runs on a short-lived thread and the caller waits on it only as long as its budget allows.
#include "devicecloud/ghttp_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Shared by the caller and the look-up thread; whichever leaves last frees it.
struct LookupState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    GhttpLookup result;
};

std::string address_text(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
        return text;
    }
    if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
        return std::string("[") + text + "]";
    }
    return std::string();
}

GhttpLookup look_up(const std::string& host) {
    GhttpLookup result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
    if (rc != 0) {
        result.error = gai_strerror(rc);
        return result;
    }
    std::set<std::string> seen;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        std::string text = address_text(ai->ai_addr);
        if (text.empty() || !seen.insert(text).second)
            continue;
        if (!result.addresses.empty())
            result.addresses += ",";
        result.addresses += text;
    }
    result.ok = !result.addresses.empty();
    if (!result.ok)
        result.error = gai_strerror(EAI_NONAME);
    return result;
}

}  // namespace

bool ghttp_is_ip_literal(const std::string& host) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

GhttpLookup ghttp_lookup(const std::string& host, int64_t timeout_ms) {
    auto state = std::make_shared<LookupState>();
    try {
        std::thread([state, host] {
            GhttpLookup result = look_up(host);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->result = std::move(result);
            state->done = true;
            state->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return look_up(host);  // no thread to spare: wait for the resolver itself
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                 [&] { return state->done; })) {
        GhttpLookup late;
        late.timed_out = true;
        return late;
    }
    return state->result;
}
