// The digest functions of libcrypto's 1.1 interface: plain contexts held by
// value (the 3.0 EVP contexts live on the heap), the same CPU-specific code.
#define OPENSSL_API_COMPAT 0x10100000L
#include "disc/psx_sha256.h"

#include <openssl/sha.h>

#include <new>

namespace {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256Context::opaque));
static_assert(alignof(SHA256_CTX) <= alignof(Sha256Context));

SHA256_CTX* ssl(Sha256Context* ctx) { return std::launder(reinterpret_cast<SHA256_CTX*>(ctx->opaque)); }

}  // namespace

extern "C" void psx_sha256_init(Sha256Context* ctx) { SHA256_Init(new (ctx->opaque) SHA256_CTX); }

extern "C" void psx_sha256_update(Sha256Context* ctx, const void* data, size_t length) {
  if (length != 0) SHA256_Update(ssl(ctx), data, length);
}

extern "C" void psx_sha256_final(Sha256Context* ctx, uint8_t digest[32]) {
  SHA256_Final(digest, ssl(ctx));
}

extern "C" void psx_sha256_compute(const void* data, size_t length, uint8_t digest[32]) {
  static const uint8_t empty = 0;
  SHA256(length != 0 ? static_cast<const uint8_t*>(data) : &empty, length, digest);
}
