// Forms segment object keys. Pure; safe from any thread; called by the upload cycle.
#include "segments/object_key.h"

#include <cstdio>

#include "common/vbase64.h"

bool make_object_key(const std::string& appid, const std::string& channel_index,
                     int64_t segment_start, int64_t segment_end, int64_t session_start,
                     std::string* key) {
    const std::string channel_id = vbase64::getSessionId(channel_index);
    const std::string session_id = vbase64::getSessionId(session_start);
    char buf[kMaxObjectKeyLength + 1];
    // snprintf reports the full length even when it had to cut, which is how an over-long
    // key is caught.
    const int n =
        std::snprintf(buf, sizeof buf, "corvane/v1/%s-%s/ts/%lu%s%lu%s%s%s", appid.c_str(),
                      channel_id.c_str(), static_cast<unsigned long>(segment_start), "-",
                      static_cast<unsigned long>(segment_end), "-", session_id.c_str(), ".ts");
    if (n < 0 || static_cast<size_t>(n) > kMaxObjectKeyLength) {
        return false;
    }
    key->assign(buf, static_cast<size_t>(n));
    return true;
}
