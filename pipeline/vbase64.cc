// Placeholder encoder until the identifiers land.
#include "pipeline/vbase64.h"

namespace vbase64 {
std::string bs64_encode(const unsigned char*, int) { return {}; }
std::string getSessionId(int64_t) { return {}; }
std::string getSessionId(std::string) { return {}; }
}  // namespace vbase64
