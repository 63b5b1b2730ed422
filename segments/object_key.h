// The object key under which a segment is stored:
// "corvane/v1/<appid>-<channel id>/ts/<start>-<end>-<session id>.ts". Pure; safe from any
// thread; called by the upload cycle once per file.
#pragma once

#include <cstdint>
#include <string>

// Longest key the upload accepts; a longer one is refused, never cut into a different key.
constexpr size_t kMaxObjectKeyLength = 1023;

// False (key untouched) when the key would be longer than kMaxObjectKeyLength. Start and end
// are written as unsigned 64-bit decimals; channel_index becomes the padded base64 channel
// identifier and session_start the unpadded session identifier.
bool make_object_key(const std::string& appid, const std::string& channel_index,
                     int64_t segment_start, int64_t segment_end, int64_t session_start,
                     std::string* key);
