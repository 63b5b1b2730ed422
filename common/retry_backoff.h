// Capped exponential back-off with full jitter for the retries of uploads and reports. After
// the n-th consecutive failure the next attempt waits a random time between 0 and
// min(cap, 0.5 s * 2^(n-1)); the first success resets the count. One instance per service
// (object store, device API) and per failing file or parked report. Not thread-safe: each
// owner keeps its instances under its own lock (the upload cycle's state, the report keeper).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

using backoff_clock = std::chrono::steady_clock;

// The curve's first ceiling: one failure waits at most this long, i.e. until the next pass.
constexpr std::chrono::milliseconds kBackoffBase{500};
// The longest wait after `failures` consecutive failures (0 for none): min(cap, base·2^(n-1)).
std::chrono::milliseconds backoff_ceiling(int failures, std::chrono::milliseconds cap);

// A number in [0, 1) for the jitter; tests pass their own.
using jitter_source = std::function<double()>;
// Uniform draws from a generator seeded by the system.
jitter_source system_jitter();

class retry_backoff {
  public:
    retry_backoff(std::chrono::milliseconds cap, jitter_source jitter)
        : cap_(cap), jitter_(std::move(jitter)) {}

    // True while the wait after the last failure has not passed.
    bool waiting(backoff_clock::time_point now) const { return failures_ > 0 && now < next_; }
    // One more consecutive failure at `now`: draws the next wait. Answers that wait.
    std::chrono::milliseconds failed(backoff_clock::time_point now);
    void succeeded() { failures_ = 0; }
    // A new cap (a reload) for the waits drawn from now on; the wait under way stays.
    void set_cap(std::chrono::milliseconds cap) { cap_ = cap; }
    int failures() const { return failures_; }
    // When the wait after the last failure ends (meaningful while failures() > 0).
    backoff_clock::time_point until() const { return next_; }

  private:
    std::chrono::milliseconds cap_;
    jitter_source jitter_;
    int failures_ = 0;
    backoff_clock::time_point next_{};
};
