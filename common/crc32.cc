// CRC-32 with the reflected polynomial 0xEDB88320, one table lookup per byte.
#include "common/crc32.h"

#include <array>

namespace {

std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            // Shifts out the lowest bit and folds the polynomial in when that bit was 1.
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

}  // namespace

uint32_t crc32_of(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = make_table();
    // Starting from all ones makes leading zero bytes change the sum. With the final inversion,
    // empty input gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char b : bytes) {
        c = table[(c ^ b) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}
