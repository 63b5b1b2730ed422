// The upload scheduler's waiting files: one queue per channel, oldest first, and the choice of
// what a free transfer takes next. A transfer takes the channel whose oldest waiting file is
// the oldest of all, skipping channels already in flight (one file of a channel at a time keeps
// its sessions, object keys and report totals those of one file at a time) and channels the
// caller says must wait (their reports hold them). The queues hold at most `capacity` files in
// all, the oldest kept, so their memory is the same whether ten or a million files wait; a file
// turned away is found again by a later listing of the directory. Not thread-safe: the upload
// cycle keeps it under its state lock, used by the listing, the directory events and the
// transfers alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

// One file the cycle may upload, as its name tells.
struct pass_candidate {
    int64_t start = 0;       // segment start from the name
    std::string device_key;  // from the name
    std::string name;        // directory entry name
};

// Strict order of the uploads: segment start, then device key, then name.
bool comes_before(const pass_candidate& a, const pass_candidate& b);

// A waiting file and how the cycle learnt that it is finished.
struct queued_file {
    pass_candidate file;
    // Renamed into the directory or closed by its writer: finished by that sign, so it needs no
    // quiet time (the open-for-writing check still applies).
    bool finished_by_sign = false;
    // When that sign came (wall clock, milliseconds); 0: only the file's last write tells.
    int64_t finished_ms = 0;
};

class channel_queues {
  public:
    explicit channel_queues(size_t capacity) : capacity_(capacity) {}

    // Adds a file, or updates the one of that name (a sign of its finish is kept). False when
    // it was turned away: the queues are full and it is not older than the newest they hold
    // (which makes way otherwise).
    bool offer(const queued_file& f);
    bool holds(const std::string& name) const { return by_name_.count(name) != 0; }
    // Takes the oldest head of a channel that is neither in flight nor refused by may_take,
    // and puts that channel in flight; nullopt when there is none.
    std::optional<queued_file> take(const std::function<bool(const queued_file&)>& may_take);
    // Puts a channel in flight without taking a file (its parked reports are being sent);
    // false when it already is.
    bool claim(const std::string& device_key);
    // The channel is free again.
    void release(const std::string& device_key);
    bool in_flight(const std::string& device_key) const { return busy_.count(device_key) != 0; }
    // True when a channel that is not in flight has a file waiting.
    bool has_free_head() const { return !heads_.empty(); }
    // True when a file was turned away or dropped since the last call, which clears it.
    bool take_overflowed();
    size_t size() const { return by_name_.size(); }
    size_t capacity() const { return capacity_; }

  private:
    struct order {
        bool operator()(const pass_candidate& a, const pass_candidate& b) const {
            return comes_before(a, b);
        }
    };
    using file_set = std::set<pass_candidate, order>;
    // Takes f, known to be held, out of every index.
    void drop(const pass_candidate& f);
    // The channel's head is among the heads_ exactly while it has files and is not in flight.
    void refresh_head(const std::string& device_key, const pass_candidate* old_head);

    size_t capacity_;
    bool overflowed_ = false;
    file_set all_;                              // every waiting file, oldest first
    std::map<std::string, file_set> channels_;  // each channel's waiting files
    file_set heads_;                            // the oldest of each free channel
    std::unordered_map<std::string, queued_file> by_name_;
    std::unordered_set<std::string> busy_;  // channels in flight
};
