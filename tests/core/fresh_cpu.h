// A CPU record as the frontend builds it for a run: zeroed, no load pending,
// the six bus callbacks on the memory map. Shared by tests and benchmarks.
#pragma once
#include <cstring>

#include "core/memory.h"
#include "core/psx_translated.h"

inline void core_fresh_cpu(CPUState* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->pending_load_target = 32;
  ctx->prev_load_target = 32;
  ctx->read_word = psx_read_word;
  ctx->write_word = psx_write_word;
  ctx->read_half = psx_read_half;
  ctx->write_half = psx_write_half;
  ctx->read_byte = psx_read_byte;
  ctx->write_byte = psx_write_byte;
}
