// State of the GPU core shared by its source files (gpu.cpp: ports and
// decoding; gpu_prims.cpp: quads, rectangles and sprites; display, vblank,
// save state and diagnostics). Not for other subsystems.
#pragma once
#include "platform/types.h"

// Registers and port state: everything a reset clears and a save state
// carries (VRAM is its own section).
struct GpuRegs {
  // GP0 port.
  int gp0_state;  // 0 command, 1 parameters, 2 CPU-to-VRAM, 3 mono polyline, 4 shaded polyline
  u32 gp0_cmd_buf[16];
  int gp0_words_collected;
  int gp0_words_needed;
  u32 gp0_next_source_addr;
  u32 gp0_cmd_source_addr;

  // CPU-to-VRAM.
  u16 vram_write_x, vram_write_y, vram_write_w, vram_write_h;
  u16 vram_write_col, vram_write_row;
  u32 vram_write_remaining;
  // VRAM-to-CPU.
  int vram_read_active;
  u16 vram_read_x, vram_read_y, vram_read_w, vram_read_h;
  u16 vram_read_col, vram_read_row;
  u32 gpuread_latch;

  // Polylines.
  u16 polyline_color;
  int polyline_prev_x, polyline_prev_y;
  u16 polyline_prev_c;
  int polyline_semi_trans;
  int polyline_has_prev;

  // Drawing state (E1-E6 and textured polygons).
  int texpage_x, texpage_y, semi_transparency, texpage_colors;
  int dither_enabled, draw_to_display, texture_disable;
  u32 texture_window_value;
  int draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
  int draw_offset_x, draw_offset_y;
  int set_mask_bit, check_mask_bit;

  // Display and control (GP1).
  int display_disabled, dma_direction;
  int display_area_x, display_area_y;
  int h_display_x1, h_display_x2, v_display_y1, v_display_y2;
  int hres1, vres, video_mode, display_depth, vertical_interlace, hres2, reverse_flag;
  int interlace_field, lcf, irq1_flag;
  int gpustat_poll_count;

  // 24-bit display bookkeeping.
  int s_d24_upload_x1, s_d24_present_hold, s_d24_prev_disp_h;
};

struct GpuCore : GpuRegs {
  // VRAM, row-major 1024 pixels per row.
  alignas(64) u16 vram[512][1024];
};

extern GpuCore g_gpu;
extern u16 vram_write_pixels[1024 * 512];

// Counters (not reset by GPU resets).
extern u64 gp0_write_count, gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count;
extern u32 gp0_opcode_count[256];
extern int g_doff_cnt_this, g_doff_min_this, g_doff_max_this;
extern int s_texture_correction_enabled;
extern u64 s_texcorr[5];  // attempts, hits, disabled, no source, no depth

// Decoder pieces shared with the quad/rectangle paths.
void gp0_execute_command();
void gp0_commit_cpu_to_vram();
void prepare_precise_triangle(int i0, int i1, int i2, const int xs[3], const int ys[3]);
void prepare_texture_triangle(int i0, int i1, int i2);
void gp0_exec_mono_quad();
void gp0_exec_textured_quad();
void gp0_exec_shaded_quad();
void gp0_exec_shaded_textured_quad();
void gp0_exec_textured_rect();
void gp0_exec_flat_rect();
void gp0_exec_sprite(u32 opcode);

// X range of a polygon command's vertices (opcode 0x20-0x3F).
void gp0_poly_x_range(u32 opcode, const u32* buf, int* lo, int* hi);
// Shared decode helpers.
inline int sext11(u32 v) { return static_cast<int>((v & 0x7FF) ^ 0x400) - 0x400; }
inline int vtx_x(u32 w) { return sext11(w); }
inline int vtx_y(u32 w) { return sext11(w >> 16); }
inline u16 color15(u32 c) {
  return static_cast<u16>(((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10);
}
inline int semi_bit(u32 word0) { return (word0 >> 25) & 1; }
// Drawing-mode texpage handed to rectangles and sprites.
int current_texpage();
void set_texpage_from_attr(u32 attr);
// Displayed width (capped at 640); `unclamped` gets the value before the cap.
int gpu_display_width(int* unclamped);
// Host X bounds of the drawing area (widened in native-wide mode).
void draw_area_host_x_bounds(int* left, int* right);
// True when a box lies wholly outside the drawing area.
bool draw_area_out_bbox(int min_x, int max_x, int min_y, int max_y);
bool native_wide_active_now();
// True when the box (VRAM coordinates) overlaps the drawing area.
bool draw_area_overlaps(int x, int y, int w, int h);
void split_trace_note_draw_area();
// Clears the split-screen trace and sets both ages to "never" (reset).
void gpu_vblank_reset_split_trace();

// GP0 ring record (diagnostics); count is the command's word count.
void gp0_ring_record(const u32* words, int count);
void gpu_diag_upload_open();
void gpu_diag_upload_word(u32 word);
void gpu_diag_upload_close();
void gpu_diag_readback_open();
void gpu_diag_readback_word(u32 word, bool ended);
void gpu_diag_shaded_quad(const int xs[4], const int ys[4], const u32 colours[4]);

// The per-vblank hooks of other subsystems, in the order the tick calls
// them; tests swap them to observe the order.
struct GpuVblankHooks {
  void (*mod_vblank)();
  void (*card_pump)();
  void (*irq_raise)(u32 line, u32 detail);
};
extern GpuVblankHooks g_gpu_vblank_hooks;
