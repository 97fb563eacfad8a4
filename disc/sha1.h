// SHA-1 (FIPS 180-4) over byte buffers: CHD images record their data and
// metadata with it, so an image can be checked against its own header. The
// work is done by the system's libcrypto.
#pragma once
#include <cstddef>
#include <cstdint>

// The running state: libcrypto's plain context, held by value as the
// SHA-256 context is.
struct Sha1Context {
  alignas(8) unsigned char opaque[128];
};

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, size_t length);
// Writes the digest; the context must be initialised again before reuse.
void sha1_final(Sha1Context* ctx, uint8_t digest[20]);
void sha1_compute(const void* data, size_t length, uint8_t digest[20]);
