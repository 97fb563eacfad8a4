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

// VRAM accessors.
u16* gpu_get_vram();
u16* gpu_get_vram_ptr();
u32 gpu_get_vram_bytes();
u16 gpu_vram_peek(unsigned x, unsigned y);
