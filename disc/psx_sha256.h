// SHA-256 (FIPS 180-4) over byte buffers; callers own their contexts.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

struct Sha256Context {
  uint32_t state[8];
  uint64_t total_bytes;
  uint8_t block_buf[64];
  uint64_t buffered;  // bytes held in block_buf, 0-63
};

void psx_sha256_init(Sha256Context* ctx);
void psx_sha256_update(Sha256Context* ctx, const void* data, size_t length);
// Writes the digest; the context must be initialised again before reuse.
void psx_sha256_final(Sha256Context* ctx, uint8_t digest[32]);
void psx_sha256_compute(const void* data, size_t length, uint8_t digest[32]);

}
