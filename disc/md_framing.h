// The 64-byte block framing SHA-1 and SHA-256 share: input buffered into
// whole blocks, then 0x80, zeros and the bit length (big-endian) at the
// end. Ctx has state[], total_bytes, block_buf[64] and buffered; Compress
// is the hash's block function over (state, 64 bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename Ctx, typename Compress>
void md_update(Ctx* ctx, const void* data, size_t length, Compress compress) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->total_bytes += length;
  if (ctx->buffered != 0) {
    size_t take = 64 - ctx->buffered;
    if (take > length) take = length;
    std::memcpy(ctx->block_buf + ctx->buffered, p, take);
    ctx->buffered += take;
    p += take;
    length -= take;
    if (ctx->buffered < 64) return;
    compress(ctx->state, ctx->block_buf);
    ctx->buffered = 0;
  }
  for (; length >= 64; p += 64, length -= 64) compress(ctx->state, p);
  if (length) std::memcpy(ctx->block_buf, p, length);
  ctx->buffered = length;
}

// Pads and compresses the last block(s), then writes the first `words`
// state words big-endian into digest.
template <typename Ctx, typename Compress>
void md_final(Ctx* ctx, Compress compress, uint8_t* digest, int words) {
  size_t n = ctx->buffered;
  ctx->block_buf[n++] = 0x80;
  if (n > 56) {
    std::memset(ctx->block_buf + n, 0, 64 - n);
    compress(ctx->state, ctx->block_buf);
    n = 0;
  }
  std::memset(ctx->block_buf + n, 0, 56 - n);
  const uint64_t bits = ctx->total_bytes * 8;
  for (int i = 0; i < 8; ++i) ctx->block_buf[56 + i] = uint8_t(bits >> (56 - 8 * i));
  compress(ctx->state, ctx->block_buf);
  for (int i = 0; i < words; ++i) {
    digest[4 * i] = uint8_t(ctx->state[i] >> 24);
    digest[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
    digest[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
    digest[4 * i + 3] = uint8_t(ctx->state[i]);
  }
}
