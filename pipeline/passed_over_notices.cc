// Announce-once bookkeeping of passed-over files. Upload timer thread only.
#include "pipeline/passed_over_notices.h"

#include <iterator>

bool passed_over_notices::first_time(const std::string& name, const std::string& reason) {
    const auto it = entries_.find(name);
    if (it == entries_.end()) {
        entries_.emplace(name, entry{reason, pass_});
        return true;
    }
    it->second.met_in_pass = pass_;
    if (it->second.reason == reason) {
        return false;
    }
    it->second.reason = reason;
    return true;
}

void passed_over_notices::end_complete_pass() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.met_in_pass == pass_ ? std::next(it) : entries_.erase(it);
    }
}
