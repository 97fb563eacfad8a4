// CRC-32 (ISO-HDLC: the one of zlib, PNG and ZIP), shared by the whole system
// and computed by zlib.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Advances a CRC register over the bytes with no inversion. To checksum data
// in pieces: start at 0xFFFFFFFF, feed each piece in order, invert the result.
uint32_t crc32_update(uint32_t crc, const void* data, size_t length);

// ~crc32_update(0xFFFFFFFF, data, length); 0 for an empty buffer.
uint32_t crc32_compute(const void* data, size_t length);

}
