// Bounded getaddrinfo for the ghttp client's failure text. getaddrinfo has no time limit of its
// own, so it runs on one long-lived look-up thread, started at the first failed look-up, and the
// caller waits on it only as long as its budget allows. Callers asking about a name that is
// already waiting share its answer, and only a few names wait at a time, so a resolver that
// hangs costs one thread and a few small records, however many look-ups fail meanwhile.
#include "devicecloud/ghttp_resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "common/annotated_mutex.h"

namespace {

// Names waiting for the look-up thread, the one it is looking up included; a failed look-up
// beyond them is told in libcurl's words.
constexpr size_t kMaxWaitingNames = 4;

struct lookup_queue;

// One name's look-up, shared by its callers and the look-up thread. Its answer is guarded by
// the queue's mutex, which the analysis cannot name from here: only the queue's methods,
// which require that mutex, reach it.
class lookup_state {
  public:
    explicit lookup_state(std::string name) : host(std::move(name)) {}
    const std::string host;

  private:
    friend struct lookup_queue;
    bool done_ = false;
    std::string failure_;
};

// The names waiting, oldest first; the look-up thread takes the front one. Kept alive by the
// look-up thread as well as by the process, so that it outlives whichever ends first.
struct lookup_queue {
    annotated_mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<lookup_state>> waiting GUARDED_BY(mutex);
    bool thread_started GUARDED_BY(mutex) = false;

    bool done(const lookup_state& state) const REQUIRES(mutex) { return state.done_; }
    const std::string& failure(const lookup_state& state) const REQUIRES(mutex) {
        return state.failure_;
    }
    void answer(lookup_state& state, std::string failure) REQUIRES(mutex) {
        state.failure_ = std::move(failure);
        state.done_ = true;
    }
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

void look_up_forever(const std::shared_ptr<lookup_queue>& queue) {
    annotated_lock lock(queue->mutex);
    for (;;) {
        queue->changed.wait(lock.native(),
                            [&]() REQUIRES(queue->mutex) { return !queue->waiting.empty(); });
        std::shared_ptr<lookup_state> state = queue->waiting.front();
        lock.unlock();
        std::string failure = look_up_failure(state->host);
        lock.lock();
        queue->answer(*state, std::move(failure));
        queue->waiting.pop_front();
        queue->changed.notify_all();
    }
}

const std::shared_ptr<lookup_queue>& the_queue() {
    static const std::shared_ptr<lookup_queue> queue = std::make_shared<lookup_queue>();
    return queue;
}

}  // namespace

std::string ghttp_lookup_failure(const std::string& host, int64_t timeout_ms) {
    const std::shared_ptr<lookup_queue>& queue = the_queue();
    annotated_lock lock(queue->mutex);
    if (!queue->thread_started) {
        try {
            std::thread([queue_copy = queue] { look_up_forever(queue_copy); }).detach();
            queue->thread_started = true;
        } catch (const std::system_error&) {
            lock.unlock();
            return look_up_failure(host);  // no thread to spare: wait for the resolver itself
        }
    }
    std::shared_ptr<lookup_state> state;
    for (const auto& waiting : queue->waiting) {
        if (waiting->host == host)
            state = waiting;
    }
    if (!state) {
        if (queue->waiting.size() >= kMaxWaitingNames)
            return std::string();
        state = std::make_shared<lookup_state>(host);
        queue->waiting.push_back(state);
        queue->changed.notify_all();
    }
    queue->changed.wait_for(lock.native(),
                            std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                            [&]() REQUIRES(queue->mutex) { return queue->done(*state); });
    return queue->done(*state) ? queue->failure(*state) : std::string();
}
