// libcrypto's 1.1 digest interface, for the same reason as SHA-256's.
#define OPENSSL_API_COMPAT 0x10100000L
#include "disc/sha1.h"

#include <openssl/sha.h>

#include <new>

namespace {

// The caller's 128-byte buffer has to hold a whole SHA_CTX at a suitable alignment; a libcrypto
// whose context does not fit stops the build here.
static_assert(sizeof(SHA_CTX) <= sizeof(Sha1Context::opaque));
static_assert(alignof(SHA_CTX) <= alignof(Sha1Context));

SHA_CTX* ssl(Sha1Context* ctx) { return std::launder(reinterpret_cast<SHA_CTX*>(ctx->opaque)); }

}  // namespace

void sha1_init(Sha1Context* ctx) { SHA1_Init(new (ctx->opaque) SHA_CTX); }

void sha1_update(Sha1Context* ctx, const void* data, size_t length) {
  if (length != 0) SHA1_Update(ssl(ctx), data, length);
}

void sha1_final(Sha1Context* ctx, uint8_t digest[20]) { SHA1_Final(digest, ssl(ctx)); }

void sha1_compute(const void* data, size_t length, uint8_t digest[20]) {
  // With length 0 the data pointer may be null, so a valid address stands in for it.
  static const uint8_t empty = 0;
  SHA1(length != 0 ? static_cast<const uint8_t*>(data) : &empty, length, digest);
}
