// Faults a service is told to show, for tests: answer a given status, answer late, drop the
// connection, cut the request short, or answer garbage, for the next N requests or with a seeded
// probability. Set from the command line and the control endpoint; consulted once per request
// from connection threads. All members are safe from any thread.
//
// A fault text is a list of words separated by "," or blanks:
//   status=CODE   answer CODE with a JSON error body instead of handling the request
//   delay=MS      wait MS milliseconds (at most 600000) before answering; alone, the request is
//                 then handled normally
//   drop          read the whole request, then close the connection without an answer
//   cut           read about half of the request body, then close the connection
//   garbage       read the whole request, answer bytes that are not HTTP, close
//   count=N       apply to the next N requests (default 1); count=-1 or "always": every request
//   p=P           apply to each request with probability P (0..1); count then defaults to "always"
//   seed=S        seed of the probability draws (default 1)
//   clear         no fault (also "none")
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace localcloud {

enum class fault_action { kNone, kStatus, kDrop, kCut, kGarbage };

struct request_fault {
    fault_action action = fault_action::kNone;
    int status = 0;
    int delay_ms = 0;
    bool any() const { return action != fault_action::kNone || delay_ms > 0; }
    std::string describe() const;
};

class fault_plan {
  public:
    // Replaces the plan; answers an error text for a malformed fault text (plan unchanged).
    std::string set(const std::string& text);
    // The fault for the request that just arrived, counting it down.
    request_fault next();

  private:
    std::mutex mutex_;
    // State below is protected by mutex_.
    request_fault fault_;
    int64_t remaining_ = 0;  // -1: unlimited
    double probability_ = -1;
    std::mt19937_64 rng_{1};
};

}  // namespace localcloud
