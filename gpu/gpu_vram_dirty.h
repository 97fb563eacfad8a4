// Which VRAM rows changed since the consumer last took its copy. Off by
// default; while off every query answers "everything changed".
#pragma once
#include "platform/types.h"

extern int g_psx_vram_dirty_tracking;

void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking();
// Sets the row's bit without looking at the switch (callers test it).
void gpu_vram_dirty_mark_row_impl(unsigned row);
void gpu_vram_dirty_mark_rows(unsigned y, unsigned count);
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void gpu_vram_dirty_mark_all();
void gpu_vram_dirty_clear();
int gpu_vram_dirty_any();
unsigned gpu_vram_dirty_row_count();
const u64* gpu_vram_dirty_mask();
int gpu_vram_dirty_verify_enabled();

// Per-pixel writers call this: one test and one bit set.
inline void gpu_vram_dirty_note_row(unsigned row) {
  if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(row);
}
