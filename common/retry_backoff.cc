// The back-off curve and its jitter. Upload timer thread only (the generator is not shared).
#include "common/retry_backoff.h"

#include <algorithm>
#include <memory>
#include <random>

std::chrono::milliseconds backoff_ceiling(int failures, std::chrono::milliseconds cap) {
    if (failures <= 0) {
        return std::chrono::milliseconds(0);
    }
    // Doubling stops at the cap, so the shift never overflows however long the outage.
    std::chrono::milliseconds ceiling = kBackoffBase;
    for (int i = 1; i < failures && ceiling < cap; ++i) {
        ceiling *= 2;
    }
    return std::min(ceiling, cap);
}

jitter_source system_jitter() {
    auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

std::chrono::milliseconds retry_backoff::failed(backoff_clock::time_point now) {
    if (failures_ < 1000) {
        ++failures_;
    }
    const auto ceiling = backoff_ceiling(failures_, cap_);
    const double draw = std::clamp(jitter_(), 0.0, 1.0);
    const auto wait = std::chrono::milliseconds(
        static_cast<int64_t>(draw * static_cast<double>(ceiling.count())));
    next_ = now + wait;
    return wait;
}
