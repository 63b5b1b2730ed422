// The per-channel queues and the choice of the next file. Under the upload cycle's state lock.
#include "pipeline/channel_queues.h"

#include <tuple>
#include <utility>

// Queues candidate files by channel and hands out the first channel head the caller accepts. Each
// queued file sits in its channel's queue, in all_ and in by_name_, while heads_ holds the first
// file of each channel that is not busy. take marks the chosen channel busy, so it yields nothing
// more until release puts its head back.
bool comes_before(const pass_candidate& a, const pass_candidate& b) {
    return std::tie(a.start, a.device_key, a.name) < std::tie(b.start, b.device_key, b.name);
}

bool channel_queues::offer(const queued_file& f) {
    const auto known = by_name_.find(f.file.name);
    if (known != by_name_.end()) {
        // A name already queued keeps its entry; only the change to finished by sign is carried
        // over.
        if (f.finished_by_sign && !known->second.finished_by_sign) {
            known->second.finished_by_sign = true;
            known->second.finished_ms = f.finished_ms;
        }
        return true;
    }
    // Without this case, all_.rbegin() below would be read on an empty set.
    if (capacity_ == 0) {
        overflowed_ = true;
        return false;
    }
    if (by_name_.size() >= capacity_) {
        overflowed_ = true;
        const pass_candidate newest = *all_.rbegin();
        if (!comes_before(f.file, newest)) {
            return false;
        }
        drop(newest);
    }
    // Looked up only after the drop above, which may erase this very channel's queue.
    file_set& queue = channels_[f.file.device_key];
    const pass_candidate* old_head = queue.empty() ? nullptr : &*queue.begin();
    // Copied before the insert, since refresh_head must erase this exact entry from heads_ even
    // when the new file sorts first.
    const pass_candidate old = old_head != nullptr ? *old_head : pass_candidate{};
    queue.insert(f.file);
    all_.insert(f.file);
    by_name_.emplace(f.file.name, f);
    refresh_head(f.file.device_key, old_head != nullptr ? &old : nullptr);
    return true;
}

void channel_queues::refresh_head(const std::string& device_key, const pass_candidate* old_head) {
    if (old_head != nullptr) {
        heads_.erase(*old_head);
    }
    const auto it = channels_.find(device_key);
    if (it == channels_.end() || it->second.empty() || busy_.count(device_key) != 0) {
        return;
    }
    heads_.insert(*it->second.begin());
}

void channel_queues::drop(const pass_candidate& f) {
    const auto it = channels_.find(f.device_key);
    const pass_candidate old_head = *it->second.begin();
    const pass_candidate gone = f;  // f may point into the sets below
    it->second.erase(gone);
    all_.erase(gone);
    by_name_.erase(gone.name);
    refresh_head(gone.device_key, &old_head);
    if (it->second.empty()) {
        channels_.erase(it);
    }
}

std::optional<queued_file> channel_queues::take(
    const std::function<bool(const queued_file&)>& may_take) {
    for (const pass_candidate& head : heads_) {
        const queued_file& f = by_name_.at(head.name);
        if (!may_take(f)) {
            continue;
        }
        queued_file taken = f;
        // Marked busy before drop, so that refresh_head does not put the channel's next file into
        // heads_.
        busy_.insert(taken.file.device_key);
        drop(taken.file);
        // The walk must end here, because drop has changed heads_.
        return taken;
    }
    return std::nullopt;
}

bool channel_queues::claim(const std::string& device_key) {
    if (!busy_.insert(device_key).second) {
        return false;
    }
    // The files stay queued while the channel is claimed; only its head is withdrawn from take.
    const auto it = channels_.find(device_key);
    if (it != channels_.end() && !it->second.empty()) {
        heads_.erase(*it->second.begin());
    }
    return true;
}

void channel_queues::release(const std::string& device_key) {
    if (busy_.erase(device_key) != 0) {
        refresh_head(device_key, nullptr);
    }
}

bool channel_queues::take_overflowed() {
    const bool was = overflowed_;
    overflowed_ = false;
    return was;
}
