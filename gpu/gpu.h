// The GPU core: GP0 command port, GP1 control, GPUSTAT/GPUREAD and the
// display state. Everything runs on the main thread inside the guest's run.
#pragma once
#include "platform/types.h"

// Power-on: reset with VRAM cleared. Called once after the backend is chosen.
void gpu_init();
// Reset; clear_vram also zeroes VRAM (GP1 00 keeps it).
void gpu_reset_state(int clear_vram);

// GP0 port (0x1F801810 writes). gpu_set_gp0_source names the guest address
// the next word came from (0xFFFFFFFF unknown).
void gpu_write_gp0(u32 word);
void gpu_set_gp0_source(u32 guest_address);
// Words a command takes including the command word; -1 polyline, 0 unknown.
int gp0_command_word_count(u32 opcode);

// GP1 port (0x1F801814 writes) and the two read ports.
void gpu_write_gp1(u32 word);
u32 gpu_read_gpustat();
u32 gpu_read_gpuread();

// Texture correction (perspective weights for textured triangles).
void gpu_texture_correction_set(int on);
void gpu_pgxp_rederive_enable();
int gpu_texture_correction_enabled();

// Display area as presentation sees it.
struct GpuDisplayInfo {
  s32 vram_x, vram_y;
  s32 width, height;
  s32 frame_height, frame_top, src_skip;
  s32 v_offset;
  s32 depth24, disabled;
};
// Fills out; returns v_offset.
int gpu_get_display_info(GpuDisplayInfo* out);

// One display pixel (x, y from the display start) as 8-bit RGB.
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, unsigned x, unsigned y, u8* r, u8* g, u8* b);
u32 gpu_display_pixel_argb(const GpuDisplayInfo* info, unsigned x, unsigned y);
// 24-bit display line as `count` ARGB pixels; never wraps the VRAM row.
void gpu_depth24_present_row(const GpuDisplayInfo* info, unsigned line, u32* out, unsigned count);
// Output pixels of a 24-bit row already backed by uploaded data.
unsigned gpu_depth24_rgb_limit(unsigned vram_x, unsigned width);
void gpu_depth24_upload_span_reset();
// 1 while the presenter should repeat the last frame (counts down).
int gpu_depth24_present_hold_tick();
void gpu_depth24_on_savestate_loaded();
int gpu_display_is_depth24();
// 0 raw, 1 crt, 2 composite, 3 trinitron (others become 0).
void gpu_set_screen_kind(unsigned kind);
struct ScreenLut;
// The display colour model in use (null: raw colours); generation changes
// whenever the table is rebuilt.
const ScreenLut* gpu_screen_lut(u32* generation);

// Vblank tick and deferred present.
void gpu_set_vblank_callback(void (*fn)());
// Per-vblank step, called by the core's interrupt scheduling.
void gpu_vblank_tick();
// Runs an armed deferred present when it is safe (interrupt check point).
void gpu_vblank_flush_present();
int gpu_vblank_arm_deferred_present();
int gpu_vblank_present_pending();
void gpu_vblank_clear_deferred_present();
void gpu_vblank_release_present_flush_guard();
// 1 when both halves of a side-by-side split were drawn recently.
int gpu_last_frame_vertical_split_screen();
void gpu_vertical_split_debug(int* verdict, int* left_age, int* right_age);
// Drawing-offset Y of the last whole frame (smallest, largest, changes) and
// the vblanks raised by the GPUSTAT poll shortcut.
extern int g_doff_cnt_last, g_doff_min_last, g_doff_max_last;
extern u64 g_pollhack_vblank_count;

// Save-state section 7: 288 bytes. A read returns 1 restored, 0 refused
// (nothing changed).
u32 gpu_snapshot_bytes();
int gpu_snapshot_write(u8* dst);
int gpu_snapshot_read(const u8* src, u32 size);
u32 gpu_cosim_snapshot_bytes();
int gpu_cosim_snapshot_write(u8* dst);

// VRAM accessors.
u16* gpu_get_vram();
u16* gpu_get_vram_ptr();
u32 gpu_get_vram_bytes();
u16 gpu_vram_peek(unsigned x, unsigned y);
