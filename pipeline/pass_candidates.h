// The segment files one upload pass takes up, oldest first: while the pass reads the listing
// it offers every file it could upload, and keeps only the oldest `capacity` of them (by
// segment start, then device key, then name) in a bounded heap, so its memory is the same
// whether ten or a million files wait; the rest wait for a later pass. Taking a backlog in
// this order books it into sessions as if its files had arrived one at a time. Owned by the
// upload cycle; one pass at a time, on the upload timer's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One file a pass may upload, as its name tells.
struct pass_candidate {
    int64_t start = 0;       // segment start from the name
    std::string device_key;  // from the name
    std::string name;        // directory entry name
};

// Strict order of the pass: segment start, then device key, then name.
bool comes_before(const pass_candidate& a, const pass_candidate& b);

class pass_candidates {
  public:
    explicit pass_candidates(size_t capacity) : capacity_(capacity) {}

    // Offers a file; kept when fewer than capacity are held or it comes before the latest held.
    void offer(pass_candidate c);
    // True when a file was offered but not kept (the pass leaves some for a later one).
    bool overflowed() const { return overflowed_; }
    // The held files in pass order; empties the set for the next pass.
    std::vector<pass_candidate> take_in_order();
    size_t size() const { return heap_.size(); }
    size_t capacity() const { return capacity_; }

  private:
    size_t capacity_;
    bool overflowed_ = false;
    std::vector<pass_candidate> heap_;  // max-heap under comes_before: the latest on top
};
