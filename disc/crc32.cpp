#include "disc/crc32.h"

#include <zlib.h>

// zlib's CRC is this one with the inversions applied on the way in and out:
// crc32_z(c, ..) == ~update(~c, ..).
extern "C" uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  if (length == 0) return crc;
  return ~uint32_t(crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(data), length));
}

extern "C" uint32_t crc32_compute(const void* data, size_t length) {
  return ~crc32_update(0xFFFFFFFFu, data, length);
}
