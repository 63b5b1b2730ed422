// The shared bucket of all uploads and the timetable it follows. The bucket keeps the time at
// which the bytes granted so far have been paid for at the cap ("paid_until"): a grant is
// made once that time has come (or nearly), and moves it on by the grant's sending time. A
// bucket kept as time rather than bytes needs no refill and makes a new cap count at once for
// everything after the grant under way. Waiters are served in the order they came, by ticket.
#include "devicecloud/upload_rate_limit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>

#include "common/annotated_mutex.h"
#include "common/printable_text.h"
#include "common/progress_line.h"

namespace {

using steady = std::chrono::steady_clock;
using seconds_d = std::chrono::duration<double>;

// A waiting upload looks at the cap again after at most this.
constexpr auto kLookAgain = std::chrono::milliseconds(200);
// One grant holds this long of sending at the cap, within the bounds below: uploads take turns
// several times a second, and a slow cap still sends whole packets.
constexpr double kStepSeconds = 0.05;
constexpr double kMinStepBytes = 512;
constexpr double kMaxStepBytes = 256 * 1024;
// An idle bucket saves up this long of sending, so a waiter woken late loses nothing.
constexpr seconds_d kSaved{0.1};
// No grant waits longer than this, whatever happens to the clocks.
constexpr auto kLongestWait = std::chrono::seconds(30);
constexpr double kBytesPerKib = 1024;

class upload_limiter {
  public:
    void set_timetable(const upload_timetable& timetable) EXCLUDES(mutex_) {
        std::string line;
        {
            const annotated_lock lock(mutex_);
            timetable_ = timetable;
            entry_ = kNoEntry;
            evaluated_second_ = kNever;
            line = evaluate();
        }
        turn_.notify_all();
        say(line);
    }

    void set_transfers(int transfers) { transfers_.store(std::max(1, transfers)); }

    upload_caps caps_now() EXCLUDES(mutex_) {
        std::string line;
        upload_caps caps;
        {
            const annotated_lock lock(mutex_);
            line = evaluate();
            caps = {new_cap_, under_way_cap_};
        }
        say(line);
        return caps;
    }

    std::string pause_entry() EXCLUDES(mutex_) {
        std::string line;
        std::string entry;
        {
            const annotated_lock lock(mutex_);
            line = evaluate();
            if (new_cap_.kind == upload_cap_kind::pause && entry_ >= 0)
                entry = timetable_.entries()[static_cast<size_t>(entry_)].text;
        }
        say(line);
        return entry;
    }

    int64_t budget_kbps() EXCLUDES(mutex_) {
        const annotated_lock lock(mutex_);
        const int64_t lowest = timetable_.lowest_kib_per_second();
        return lowest == 0 ? 0 : std::max<int64_t>(1, lowest / transfers_.load());
    }

    size_t take(size_t want) EXCLUDES(mutex_) {
        if (want == 0)
            return 0;
        annotated_lock lock(mutex_);
        std::string line = evaluate();
        if (rate_ <= 0 && next_ticket_ == serving_) {
            lock.unlock();
            say(line);
            return want;
        }
        const uint64_t ticket = next_ticket_++;
        const steady::time_point give_up = steady::now() + kLongestWait;
        for (;;) {
            if (!line.empty()) {
                lock.unlock();
                say(line);
                lock.lock();
            }
            line = evaluate();
            const steady::time_point now = steady::now();
            steady::time_point wake = now + kLookAgain;
            if (ticket == serving_) {
                if (rate_ <= 0 || paid_until_ <= now || now >= give_up) {
                    const size_t granted = grant(want, now);
                    ++serving_;
                    lock.unlock();
                    turn_.notify_all();
                    say(line);
                    return granted;
                }
                wake = std::min(wake, paid_until_);
            }
            turn_.wait_until(lock.native(), std::min(wake, give_up));
        }
    }

    void give_back(size_t bytes) EXCLUDES(mutex_) {
        const annotated_lock lock(mutex_);
        if (rate_ > 0)
            paid_until_ -= std::chrono::duration_cast<steady::duration>(
                seconds_d(static_cast<double>(bytes) / rate_));
    }

  private:
    static constexpr int kNoEntry = -2;
    static constexpr time_t kNever = -1;

    static void say(const std::string& line) {
        if (!line.empty())
            progress_line("%s\n", line.c_str());
    }

    // Reads the timetable for the current second (once a second at most); the line to print
    // when another entry came into force, else "".
    std::string evaluate() REQUIRES(mutex_) {
        const time_t now = time(nullptr);
        if (now == evaluated_second_)
            return std::string();
        evaluated_second_ = now;
        const week_time t = local_week_time(now);
        new_cap_ = timetable_.cap_at(t);
        under_way_cap_ = timetable_.under_way_cap_at(t);
        rate_ = under_way_cap_.kind == upload_cap_kind::rate
                    ? static_cast<double>(under_way_cap_.kib_per_second) * kBytesPerKib
                    : 0;
        const int entry = timetable_.entry_in_force(t);
        if (entry == entry_)
            return std::string();
        entry_ = entry;
        turn_.notify_all();
        if (entry < 0)
            return std::string();  // a single number says nothing of its own
        const std::string head =
            "upload timetable: " +
            printable_text(timetable_.entries()[static_cast<size_t>(entry)].text) + " in force (" +
            week_time_text(t) + "): ";
        switch (new_cap_.kind) {
            case upload_cap_kind::pause:
                return head + "no upload starts; uploads under way go on " +
                       (under_way_cap_.kind == upload_cap_kind::rate
                            ? "at " + upload_cap_text(under_way_cap_)
                            : std::string("without a cap"));
            case upload_cap_kind::rate:
                return head + "all uploads together at most " + upload_cap_text(new_cap_);
            case upload_cap_kind::none:
                break;
        }
        return head + "no cap";
    }

    // Hands out the next step and moves paid_until on by its sending time.
    size_t grant(size_t want, steady::time_point now) REQUIRES(mutex_) {
        if (rate_ <= 0)
            return want;
        const double step = std::clamp(rate_ * kStepSeconds, kMinStepBytes, kMaxStepBytes);
        const size_t granted = std::min(want, static_cast<size_t>(step));
        const steady::time_point from =
            std::max(paid_until_, now - std::chrono::duration_cast<steady::duration>(kSaved));
        paid_until_ = from + std::chrono::duration_cast<steady::duration>(
                                 seconds_d(static_cast<double>(granted) / rate_));
        return granted;
    }

    annotated_mutex mutex_;
    std::condition_variable turn_;  // a waiter's turn came, or the cap changed
    upload_timetable timetable_ GUARDED_BY(mutex_);
    time_t evaluated_second_ GUARDED_BY(mutex_) = kNever;
    int entry_ GUARDED_BY(mutex_) = kNoEntry;      // the entry in force at the last look
    upload_cap new_cap_ GUARDED_BY(mutex_);        // what a new upload meets
    upload_cap under_way_cap_ GUARDED_BY(mutex_);  // what uploads under way keep to
    double rate_ GUARDED_BY(mutex_) = 0;           // bytes/s for uploads under way; 0: no cap
    steady::time_point paid_until_ GUARDED_BY(mutex_);
    uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
    uint64_t serving_ GUARDED_BY(mutex_) = 0;
    std::atomic<int> transfers_{1};
};

upload_limiter& limiter() {
    static upload_limiter the_limiter;
    return the_limiter;
}

}  // namespace

void ghttp_set_upload_timetable(const upload_timetable& timetable) {
    limiter().set_timetable(timetable);
}

void ghttp_set_max_upload_kbps(int64_t kib_per_second) {
    limiter().set_timetable(upload_timetable::fixed(kib_per_second));
}

void ghttp_set_upload_transfers(int transfers) {
    limiter().set_transfers(transfers);
}

bool ghttp_uploads_paused() {
    return limiter().caps_now().new_uploads.kind == upload_cap_kind::pause;
}

std::string ghttp_upload_pause_entry() {
    return limiter().pause_entry();
}

upload_caps ghttp_upload_caps_now() {
    return limiter().caps_now();
}

int64_t ghttp_upload_budget_kbps() {
    return limiter().budget_kbps();
}

size_t ghttp_upload_take(size_t want) {
    return limiter().take(want);
}

void ghttp_upload_give_back(size_t bytes) {
    limiter().give_back(bytes);
}
