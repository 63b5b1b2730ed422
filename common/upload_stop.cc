// The shutdown flags of uploads and reports. Written by the main thread, read by the transfer,
// timer and report threads; atomics, so no lock.
#include "common/upload_stop.h"

#include <atomic>

namespace {
std::atomic<bool> stopping{false};
std::atomic<bool> stop_requested{false};
}  // namespace

void request_upload_stop() {
    stop_requested.store(true);
}

bool upload_stop_requested() {
    return stop_requested.load() || stopping.load();
}

void stop_upload_passes() {
    stopping.store(true);
}

bool upload_passes_stopped() {
    return stopping.load();
}
