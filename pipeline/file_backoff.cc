// Per-file back-off entries and their clean-up. Upload timer thread only.
#include "pipeline/file_backoff.h"

#include <iterator>

bool file_backoff::waiting(const std::string& name, backoff_clock::time_point now) {
    const auto it = entries_.find(name);
    if (it == entries_.end()) {
        return false;
    }
    it->second.met_in_pass = pass_;
    return it->second.backoff.waiting(now);
}

void file_backoff::failed(const std::string& name, backoff_clock::time_point now) {
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        it = entries_.emplace(name, entry{retry_backoff(cap_, jitter_), pass_}).first;
    }
    it->second.met_in_pass = pass_;
    it->second.backoff.failed(now);
}

void file_backoff::end_complete_pass() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.met_in_pass == pass_ ? std::next(it) : entries_.erase(it);
    }
}
