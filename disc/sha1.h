// SHA-1 (FIPS 180-4) over byte buffers: CHD images record their data and
// metadata with it, so an image can be checked against its own header.
#pragma once
#include <cstddef>
#include <cstdint>

// The running state, laid out as the SHA-256 context is.
struct Sha1Context {
  uint32_t state[5];
  uint64_t total_bytes;
  uint8_t block_buf[64];
  uint64_t buffered;  // bytes held in block_buf, 0-63
};

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, size_t length);
// Writes the digest; the context must be initialised again before reuse.
void sha1_final(Sha1Context* ctx, uint8_t digest[20]);
void sha1_compute(const void* data, size_t length, uint8_t digest[20]);
