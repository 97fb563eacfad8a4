/*
 * Keeps one bit for each of 512 VRAM rows, in eight 64-bit words, beside a flag that stands for
 * all of them. Writers set bits as they draw, and the consumer reads the mask or the counts and
 * then clears both to begin the next interval. Switching tracking on marks everything, so the
 * first copy taken is a full one.
 */
#include "gpu/gpu_vram_dirty.h"

#include <bit>
#include <cstring>

#include "platform/env.h"

int g_psx_vram_dirty_tracking = 0;

static u64 s_mask[8];
static int s_all = 1;
static platform::EnvSwitch s_verify{"PSX_NET_VRAM_DIRTY_VERIFY", platform::EnvRule::kSetNotZero};

static void set_every_bit(u64 value) {
  for (u64& w : s_mask) w = value;
}

void gpu_vram_dirty_set_tracking(int on) {
  g_psx_vram_dirty_tracking = on ? 1 : 0;
  s_all = on ? 1 : 0;
  set_every_bit(on ? ~0ull : 0);
}

int gpu_vram_dirty_tracking() { return g_psx_vram_dirty_tracking ? 1 : 0; }

void gpu_vram_dirty_mark_row_impl(unsigned row) {
  // Row numbers wrap at 512: row 70 is bit 6 of word 1, and row 512 lands on row 0.
  s_mask[(row >> 6) & 7] |= 1ull << (row & 63);
}

void gpu_vram_dirty_mark_all() {
  if (!g_psx_vram_dirty_tracking) return;
  s_all = 1;
  set_every_bit(~0ull);
}

void gpu_vram_dirty_mark_rows(unsigned y, unsigned count) {
  if (!g_psx_vram_dirty_tracking || count == 0) return;
  if (count > 511) {
    gpu_vram_dirty_mark_all();
    return;
  }
  for (unsigned i = 0; i < count; ++i) gpu_vram_dirty_mark_row_impl(y + i);
}

void gpu_vram_dirty_mark_rect(int /*x*/, int y, int w, int h) {
  if (!g_psx_vram_dirty_tracking || w <= 0 || h <= 0) return;
  if (h > 511) {
    gpu_vram_dirty_mark_all();
    return;
  }
  // A negative y wraps as unsigned, so -1 marks row 511.
  gpu_vram_dirty_mark_rows(static_cast<unsigned>(y), static_cast<unsigned>(h));
}

void gpu_vram_dirty_clear() {
  if (!g_psx_vram_dirty_tracking) return;
  s_all = 0;
  set_every_bit(0);
}

int gpu_vram_dirty_any() {
  if (!g_psx_vram_dirty_tracking || s_all) return 1;
  for (u64 w : s_mask)
    if (w) return 1;
  return 0;
}

unsigned gpu_vram_dirty_row_count() {
  if (!g_psx_vram_dirty_tracking || s_all) return 512;
  unsigned n = 0;
  for (u64 w : s_mask) n += static_cast<unsigned>(std::popcount(w));
  return n;
}

const u64* gpu_vram_dirty_mask() { return s_mask; }

int gpu_vram_dirty_verify_enabled() { return s_verify.on() ? 1 : 0; }
