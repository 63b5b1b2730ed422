// Padded standard base64 and the session and channel identifiers made from it. Called by the
// upload cycle (object keys), the segment report (its "session" field) and the device request
// signature. Pure functions, safe from any thread.
#include "common/vbase64.h"

#include <cstddef>

#include "common/base64.h"

namespace vbase64 {

std::string bs64_encode(const unsigned char* data, int n) {
    if (data == nullptr || n <= 0) {
        return {};
    }
    return base64::encode(data, static_cast<size_t>(n), base64::alphabet::standard,
                          base64::padding::keep);
}

std::string getSessionId(int64_t v) {
    const std::string digits = std::to_string(v);
    return base64::encode(digits.data(), digits.size(), base64::alphabet::standard,
                          base64::padding::drop);
}

std::string getSessionId(std::string s) {
    return base64::encode(s.data(), s.size(), base64::alphabet::standard, base64::padding::keep);
}

}  // namespace vbase64
