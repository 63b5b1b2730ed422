// Fault text parsing and the per-request draw.
#include "tools/localcloud/fault_plan.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace localcloud {
namespace {

// Turns a fault text into a plan and hands out one fault per call. set() parses into locals and
// installs the result under the mutex, so next(), called from other threads, sees either the old
// plan or the new one. The count, probability and random generator persist between calls and
// decide together whether a request is struck.
bool parse_int(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

}  // namespace

std::string request_fault::describe() const {
    std::string text;
    switch (action) {
        case fault_action::kNone:
            text = "none";
            break;
        case fault_action::kStatus:
            text = "status " + std::to_string(status);
            break;
        case fault_action::kDrop:
            text = "drop";
            break;
        case fault_action::kCut:
            text = "cut";
            break;
        case fault_action::kGarbage:
            text = "garbage";
            break;
    }
    // A delay without an action reads "none after 200 ms"; with a status it reads "status 503
    // after 200 ms".
    if (delay_ms > 0)
        text += " after " + std::to_string(delay_ms) + " ms";
    return text;
}

std::string fault_plan::set(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added blank ends the last word, which would otherwise never be pushed.
    for (char c : text + " ") {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    request_fault fault;
    int64_t count = 1;
    bool count_given = false;
    double probability = -1;
    uint64_t seed = 1;
    for (const std::string& w : words) {
        size_t eq = w.find('=');
        std::string name = w.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        int64_t number = 0;
        // Resets only the fault, not the count, probability or seed; later words can still set a
        // new one.
        if (name == "clear" || name == "none") {
            fault = request_fault();
        } else if (name == "status" && parse_int(value, 100, 599, &number)) {
            fault.action = fault_action::kStatus;
            fault.status = static_cast<int>(number);
        } else if (name == "delay" && parse_int(value, 0, 600000, &number)) {
            fault.delay_ms = static_cast<int>(number);
        } else if (name == "drop" && value.empty()) {
            fault.action = fault_action::kDrop;
        } else if (name == "cut" && value.empty()) {
            fault.action = fault_action::kCut;
        } else if (name == "garbage" && value.empty()) {
            fault.action = fault_action::kGarbage;
        } else if (name == "count" && parse_int(value, -1, INT64_MAX, &number)) {
            count = number;
            count_given = true;
        } else if (name == "always" && value.empty()) {
            count = -1;
            count_given = true;
        } else if (name == "p") {
            char* end = nullptr;
            probability = std::strtod(value.c_str(), &end);
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused too.
            if (value.empty() || *end != '\0' || !(probability >= 0 && probability <= 1)) {
                return "bad probability \"" + value + "\"";
            }
        } else if (name == "seed" && parse_int(value, 0, INT64_MAX, &number)) {
            seed = static_cast<uint64_t>(number);
        } else {
            return "unknown fault word \"" + w + "\"";
        }
    }
    if (probability >= 0 && !count_given)
        count = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    // Without a fault the count is forced to 0, which makes next() return at once.
    remaining_ = fault.any() ? count : 0;
    probability_ = probability;
    // Reseeding on every set() makes the same text repeat the same sequence of draws.
    rng_.seed(seed);
    return std::string();
}

request_fault fault_plan::next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (remaining_ == 0)
        return request_fault();
    if (probability_ >= 0) {
        double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        // Draws lie in [0, 1), so p=0 never strikes and p=1 always does. A miss returns before the
        // countdown: with "p=0.5,count=2" the plan ends after two struck requests, however many
        // passed untouched.
        if (draw >= probability_)
            return request_fault();
    }
    // An unlimited plan stays at -1, as only positive counts go down.
    if (remaining_ > 0)
        --remaining_;
    return fault_;
}

}  // namespace localcloud
