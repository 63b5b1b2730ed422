// crc32: the CRC-32 checksum (IEEE 802.3, as zlib and gzip compute it) of a byte string. The
// report journal seals each record with it, so that a record torn by a power cut, or damaged
// later, is told from a whole one. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

uint32_t crc32_of(std::string_view bytes);
