// Vblank tick, deferred present and the split-screen detection.
#include <algorithm>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "input/sio.h"
#include "mods/mod_runtime.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"

// gpu_vblank_tick calls these three through pointers without testing them, so a replacement table
// must fill in every entry.
GpuVblankHooks g_gpu_vblank_hooks = {mod_runtime_on_vblank, sio_vusk_card_unstick_pump, psx_irq_raise};

namespace {

// Guest PCs a netplay present must not interrupt.
constexpr u32 kNoPresentPcs[] = {0x8006CD54u, 0x800768C8u};
// The counter saturates here: age_step leaves 255 alone, so a long absence cannot wrap round to 0
// and look like a fresh sighting.
constexpr u8 kAgeNever = 0xFF;

void (*vblank_callback)() = nullptr;
// Presents owed. Arming raises it to 1 and no further, so several ticks during a hold collapse
// into one present.
int s_present_pending = 0;
// Set while the flush loop runs, so a flush reached from inside the callback returns at once.
int s_flushing_present = 0;

struct SplitTrace {
  u8 left_seen, right_seen;
  u16 display_w, display_h;
};
SplitTrace split_trace_this{}, split_trace_last{};
u16 split_recent_display_w = 0, split_recent_display_h = 0;
u8 split_recent_left_age = kAgeNever, split_recent_right_age = kAgeNever;

u8 age_step(u8 age, bool seen) {
  if (seen) return 0;
  return age == kAgeNever ? age : static_cast<u8>(age + 1);
}

// A frame without samples keeps the previous frame's range. The running minimum and maximum
// restart at opposite extremes so that the first sample replaces both.
void roll_draw_offset_stats() {
  if (g_doff_cnt_this != 0) {
    g_doff_cnt_last = g_doff_cnt_this;
    g_doff_min_last = g_doff_min_this;
    g_doff_max_last = g_doff_max_this;
  }
  g_doff_min_this = 0x7FFFFFFF;
  g_doff_max_this = static_cast<int>(0x80000001u);
  g_doff_cnt_this = 0;
}

void age_split_trace() {
  split_trace_last = split_trace_this;
  const SplitTrace& t = split_trace_this;
  // This test comes before the ageing: a new display size discards both ages, and the halves seen
  // at that size then count from 0. A frame that noted nothing has width 0, which keeps the size
  // and only ages.
  if (t.display_w != 0 && (t.display_w != split_recent_display_w || t.display_h != split_recent_display_h)) {
    split_recent_left_age = split_recent_right_age = kAgeNever;
    split_recent_display_w = t.display_w;
    split_recent_display_h = t.display_h;
  }
  split_recent_left_age = age_step(split_recent_left_age, t.left_seen);
  split_recent_right_age = age_step(split_recent_right_age, t.right_seen);
  split_trace_this = SplitTrace{};
}

// Displayed lines as the display window clamps them (240 for an empty
// range), doubled in 480-line mode.
int displayed_lines() {
  const GpuCore& g = g_gpu;
  const int k = g.vres ? 2 : 1;
  if (g.v_display_y1 >= g.v_display_y2) return 240 * k;
  const int lo = g.video_mode ? 20 : 16, hi = g.video_mode ? 308 : 256;
  // Both ends are clamped to the same window: with video_mode 0, the range 10 to 300 becomes 16 to
  // 256, which is 240 lines. A range wholly outside collapses to 0.
  const int s = g.v_display_y1 < lo ? lo : std::min(g.v_display_y1, hi);
  const int e = g.v_display_y2 < lo ? lo : std::min(g.v_display_y2, hi);
  return e > s ? (e - s) * k : 0;
}

// The first nonzero source wins, so the order of the three is their priority.
u32 present_guard_pc() {
  if (u32 pc = psx_compiled_irq_resume_pc()) return pc;
  if (u32 pc = psx_last_irq_check_pc()) return pc;
  return psx_netplay_rb_sticky_bb_pc();
}

}  // namespace

void gpu_vblank_reset_split_trace() {
  split_trace_this = split_trace_last = SplitTrace{};
  split_recent_left_age = split_recent_right_age = kAgeNever;
}

void split_trace_note_draw_area() {
  const GpuCore& g = g_gpu;
  int w = 0;
  const int W = gpu_display_width(&w);
  const int lines = std::min(displayed_lines(), 512);
  if (g.display_depth || g.display_disabled || w < 256 || lines <= 127 || (W & 1) || g.display_area_x + W > 1024 ||
      g.display_area_y + lines > 512 || !(g.draw_area_left < g.draw_area_right) ||
      !(g.draw_area_top < g.draw_area_bottom))
    return;
  SplitTrace& t = split_trace_this;
  // A size change within the frame drops halves noted at the old size, since they cannot be paired
  // with new ones.
  if (t.display_w != 0 && (t.display_w != W || t.display_h != lines)) t.left_seen = t.right_seen = 0;
  t.display_w = static_cast<u16>(W);
  t.display_h = static_cast<u16>(lines);
  // For a 320-wide display at x 0 the tolerance is 10 and the middle 160: the left half needs a
  // left edge up to 10 and a right edge of 149 to 169, the right half a left edge of 150 to 170
  // and a right edge from 309.
  const int tol = w >= 288 ? W / 32 : 8;
  const int x0 = g.display_area_x, m = x0 + W / 2;
  const int l = g.draw_area_left, r = g.draw_area_right;
  if (l <= x0 + tol && m - 1 - tol <= r && r <= m + tol - 1) t.left_seen = 1;
  if (m - tol <= l && l <= m + tol && r >= x0 + W - 1 - tol) t.right_seen = 1;
}

// The halves need not appear in the same frame; each may be up to 8 ticks old, which keeps the
// verdict steady over skipped draws.
int gpu_last_frame_vertical_split_screen() {
  return split_recent_left_age <= 8 && split_recent_right_age <= 8 ? 1 : 0;
}

void gpu_vertical_split_debug(int* verdict, int* left_age, int* right_age) {
  if (verdict) *verdict = gpu_last_frame_vertical_split_screen();
  if (left_age) *left_age = split_recent_left_age;
  if (right_age) *right_age = split_recent_right_age;
}

void gpu_set_vblank_callback(void (*fn)()) { vblank_callback = fn; }

void gpu_vblank_tick() {
  GpuCore& g = g_gpu;
  const int previous_lcf = g.lcf;
  g.lcf ^= 1;
  // The field takes the value lcf had before the flip.
  if (g.vertical_interlace) g.interlace_field = previous_lcf;
  roll_draw_offset_stats();
  age_split_trace();
  g.gpustat_poll_count = 0;
  g_gpu_vblank_hooks.mod_vblank();
  g_gpu_vblank_hooks.card_pump();
  g_gpu_vblank_hooks.irq_raise(0, 0);
  if (!vblank_callback) return;
  if (!psx_netplay_active())
    vblank_callback();
  else
    gpu_vblank_arm_deferred_present();
}

// Each early return leaves the owed present in place, so a later call can deliver it.
void gpu_vblank_flush_present() {
  if (s_flushing_present || s_present_pending < 1) return;
  if (psx_get_in_exception()) return;
  if (psx_netplay_active()) {
    if (sio_hold_present_for_card()) return;
    const u32 pc = present_guard_pc();
    for (u32 guarded : kNoPresentPcs)
      if (pc == guarded) return;
  }
  s_flushing_present = 1;
  while (vblank_callback && s_present_pending >= 1) {
    // Counted down before the call, so a present armed by the callback itself survives and runs in
    // the next pass.
    --s_present_pending;
    vblank_callback();
  }
  if (!vblank_callback) s_present_pending = 0;
  s_flushing_present = 0;
}

int gpu_vblank_arm_deferred_present() {
  const int previous = s_present_pending;
  if (s_present_pending <= 0) s_present_pending = 1;
  return previous;
}

int gpu_vblank_present_pending() { return s_present_pending > 0 ? 1 : 0; }

void gpu_vblank_clear_deferred_present() {
  s_present_pending = 0;
  s_flushing_present = 0;
}

// Unlike the full clear, this keeps the owed present.
void gpu_vblank_release_present_flush_guard() { s_flushing_present = 0; }
