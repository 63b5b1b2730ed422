// Fuzz target: the upload cycle's reading of directory entry names (candidate test and
// segment name parsing). Any byte string may be a file name on the gateway's disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "segments/segment_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool candidate = is_segment_candidate(name);
    FUZZ_CHECK(candidate ==
               (!name.empty() && name[0] != '.' && name.find(".ts") != std::string::npos));

    segment_name parsed;
    parsed.start = 7;
    parsed.device_key = "untouched";
    const bool ok = parse_segment_name(name, &parsed);
    const size_t p1 = name.find('_');
    const size_t p2 = p1 == std::string::npos ? p1 : name.find('_', p1 + 1);
    const size_t dot = name.find('.');
    FUZZ_CHECK(ok == (p2 != std::string::npos && dot != std::string::npos));
    if (!ok)
        return 0;
    // The times are what strtoll reads from each field alone, never from the next field.
    const std::string first = name.substr(0, p1);
    const std::string second = name.substr(p1 + 1, p2 - p1 - 1);
    FUZZ_CHECK(parsed.start == std::strtoll(first.c_str(), nullptr, 10));
    FUZZ_CHECK(parsed.end == std::strtoll(second.c_str(), nullptr, 10));
    // The key is the text after the second underscore, up to the first dot after it.
    FUZZ_CHECK(name.compare(p2 + 1, parsed.device_key.size(), parsed.device_key) == 0);
    if (dot > p2)
        FUZZ_CHECK(p2 + 1 + parsed.device_key.size() == dot);
    else
        FUZZ_CHECK(p2 + 1 + parsed.device_key.size() == name.size());
    return 0;
}
