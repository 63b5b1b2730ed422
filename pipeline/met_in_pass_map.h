// What the upload cycle keeps about single files, by name, across passes: each pass marks the
// names it meets, and after a pass that read the whole directory the names it did not meet are
// dropped, so the map follows the directory instead of growing with every file ever seen.
// file_backoff and passed_over_notices keep their entries in one. Not thread-safe: their owner
// guards it (the upload cycle's state lock).
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

template <typename T>
class met_in_pass_map {
  public:
    // Starts a pass: what it meets is marked as still there.
    void begin_pass() { ++pass_; }

    // The value kept for name, marked as met by this pass; nullptr when there is none.
    T* find(const std::string& name) {
        const auto it = entries_.find(name);
        if (it == entries_.end()) {
            return nullptr;
        }
        it->second.met_in_pass = pass_;
        return &it->second.value;
    }

    // Keeps value for name unless it has one; either way answers the kept one, marked as met.
    T& insert(const std::string& name, T value) {
        const auto it = entries_.try_emplace(name, entry{std::move(value), pass_}).first;
        it->second.met_in_pass = pass_;
        return it->second.value;
    }

    void erase(const std::string& name) { entries_.erase(name); }

    // After a pass that read the whole directory: drops the names it did not meet.
    void end_complete_pass() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->second.met_in_pass == pass_ ? std::next(it) : entries_.erase(it);
        }
    }

    size_t size() const { return entries_.size(); }

  private:
    struct entry {
        T value;
        uint64_t met_in_pass;
    };
    uint64_t pass_ = 0;
    std::unordered_map<std::string, entry> entries_;
};
