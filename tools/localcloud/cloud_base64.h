// Base64 in the two alphabets the cloud services speak: standard (RFC 4648, "+" "/") for device
// request signatures, URL-safe ("-" "_") for upload tokens. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace localcloud {

enum class base64_alphabet { kStandard, kUrlSafe };

// Encodes with "=" padding kept.
std::string base64_encode(const std::string& bytes, base64_alphabet alphabet);

// Decodes text of the given alphabet; padding may be present or left out. Answers nothing for any
// character outside the alphabet, misplaced padding or an impossible length.
std::optional<std::string> base64_decode(const std::string& text, base64_alphabet alphabet);

}  // namespace localcloud
