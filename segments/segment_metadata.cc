// Metadata pairs of a segment upload. Pure; safe from any thread; used by the upload cycle.
#include "segments/segment_metadata.h"

#include <cstdio>

const char kUploaderIdentifier[] = "SEGMENTUPLOADERAGENT";

segment_metadata::segment_metadata(int64_t segment_duration_ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(segment_duration_ms));
    duration_ = buf;
    const char* pairs[kCount] = {"o", kUploaderIdentifier, "d", duration_.c_str(), "s", "123", "c",
                                 "1"};
    for (int i = 0; i < kCount; ++i) {
        params_[i] = pairs[i];
    }
}
