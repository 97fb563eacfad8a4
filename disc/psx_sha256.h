// SHA-256 (FIPS 180-4) over byte buffers; callers own their contexts. The
// work is done by the system's libcrypto, which uses the CPU's SHA
// instructions where there are any.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// The running state: libcrypto's own plain context, held by value so that
// a context can be copied and needs no release.
struct Sha256Context {
  alignas(8) unsigned char opaque[128];
};

void psx_sha256_init(Sha256Context* ctx);
void psx_sha256_update(Sha256Context* ctx, const void* data, size_t length);
// Writes the digest; the context must be initialised again before reuse.
void psx_sha256_final(Sha256Context* ctx, uint8_t digest[32]);
void psx_sha256_compute(const void* data, size_t length, uint8_t digest[32]);

}
