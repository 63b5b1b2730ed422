// The bounded heap of a pass's candidates. Upload timer thread only.
#include "pipeline/pass_candidates.h"

#include <algorithm>
#include <tuple>

// Keeps the oldest files in a max-heap whose front, the latest held, gives way first; sorting it
// at the end yields oldest first.
bool comes_before(const pass_candidate& a, const pass_candidate& b) {
    return std::tie(a.start, a.device_key, a.name) < std::tie(b.start, b.device_key, b.name);
}

void pass_candidates::offer(pass_candidate c) {
    if (capacity_ == 0) {
        overflowed_ = true;
        return;
    }
    if (heap_.size() < capacity_) {
        heap_.push_back(std::move(c));
        std::push_heap(heap_.begin(), heap_.end(), comes_before);
        return;
    }
    // Set whichever way the comparison goes: one file, offered or held, is left out.
    overflowed_ = true;
    // At capacity 2 with starts 10 and 30 held, 20 replaces 30 but 40 is turned away.
    if (!comes_before(c, heap_.front())) {
        return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), comes_before);
    heap_.back() = std::move(c);
    std::push_heap(heap_.begin(), heap_.end(), comes_before);
}

std::vector<pass_candidate> pass_candidates::take_in_order() {
    std::sort_heap(heap_.begin(), heap_.end(), comes_before);
    std::vector<pass_candidate> out;
    out.swap(heap_);
    overflowed_ = false;
    return out;
}
