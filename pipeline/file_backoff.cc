// Per-file back-off entries. Under the upload cycle's state lock.
#include "pipeline/file_backoff.h"

// Both lookups use a find() that marks the name as met, so merely asking keeps its entry past
// end_complete_pass().
bool file_backoff::waiting(const std::string& name, backoff_clock::time_point now) {
    const retry_backoff* backoff = entries_.find(name);
    return backoff != nullptr && backoff->waiting(now);
}

std::chrono::milliseconds file_backoff::failed(const std::string& name,
                                               backoff_clock::time_point now) {
    retry_backoff* backoff = entries_.find(name);
    if (backoff == nullptr) {
        // Points at the stored entry, so the failure below is counted there.
        backoff = &entries_.insert(name, retry_backoff(cap_, jitter_));
    }
    return backoff->failed(now);
}
