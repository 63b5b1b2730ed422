// skip_notices: a map from name to the reason last announced, pruned after every pass.
#include "pipeline/skip_notices.h"

bool skip_notices::first_meeting(const std::string& name, int reason) {
    auto [it, added] = notices_.try_emplace(name, entry{reason, true});
    if (added)
        return true;
    const bool changed = it->second.reason != reason;
    it->second = entry{reason, true};
    return changed;
}

void skip_notices::end_pass() {
    for (auto it = notices_.begin(); it != notices_.end();) {
        if (it->second.met) {
            it->second.met = false;
            ++it;
        } else {
            it = notices_.erase(it);
        }
    }
}
