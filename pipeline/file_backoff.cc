// Per-file back-off entries. Upload timer thread only.
#include "pipeline/file_backoff.h"

bool file_backoff::waiting(const std::string& name, backoff_clock::time_point now) {
    const retry_backoff* backoff = entries_.find(name);
    return backoff != nullptr && backoff->waiting(now);
}

void file_backoff::failed(const std::string& name, backoff_clock::time_point now) {
    retry_backoff* backoff = entries_.find(name);
    if (backoff == nullptr) {
        backoff = &entries_.insert(name, retry_backoff(cap_, jitter_));
    }
    backoff->failed(now);
}
