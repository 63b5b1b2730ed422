// up_ts_info: reports a recording session to the device-segments API, signed with the
// channel's device secret key. Called by the upload cycle after each successful upload.
#pragma once

#include <cstdint>
#include <string>

// 0 when the report was accepted (2xx); otherwise the HTTP status or a negative code.
int32_t up_ts_info(int64_t session_start, int64_t session_duration, std::string access_key,
                   std::string secret_key);
