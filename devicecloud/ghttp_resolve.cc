// Bounded getaddrinfo for the ghttp client's failure text. getaddrinfo has no time limit of its
// own, so it runs on a short-lived thread and the caller waits on it only as long as its budget
// allows.
#include "devicecloud/ghttp_resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Shared by the caller and the look-up thread; whichever leaves last frees it.
struct LookupState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string failure;
};

std::string look_up_failure(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        return gai_strerror(rc);
    freeaddrinfo(found);
    return std::string();
}

}  // namespace

std::string ghttp_lookup_failure(const std::string& host, int64_t timeout_ms) {
    auto state = std::make_shared<LookupState>();
    try {
        std::thread([state, host] {
            std::string failure = look_up_failure(host);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->failure = std::move(failure);
            state->done = true;
            state->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return look_up_failure(host);  // no thread to spare: wait for the resolver itself
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                 [&] { return state->done; })) {
        return std::string();
    }
    return state->failure;
}
