// GPU diagnostics getters (read by the debug server and frame dumps).
#pragma once
#include "platform/types.h"

// One GP0 ring record, 104 bytes little-endian.
struct Gp0RingRecord {
  u32 frame;
  u32 seq;
  u32 source;     // guest address of word 0; 0xFFFFFFFF unknown
  u32 store_pc;
  u32 func;
  u32 ra;
  u8 opcode;
  u8 word_count;  // 255 for more, 1 for a polyline start
  u16 ot_rank;    // 0xFFFF none
  u32 words[12];
  u32 callers[6]; // VRAM copies only
  u32 sp;         // VRAM copies only
};
static_assert(sizeof(Gp0RingRecord) == 104);

struct GpuShadedQuadCapture {
  u32 x[4], y[4], colour[4];
};

struct GpuDrawAreaInfo {
  int left, top, right, bottom, offset_x, offset_y;
};

// Allocates the GP0 ring and switches the primitive census on; the program
// calls it when the debug server starts (nothing else reads them).
void gpu_debug_rings_arm();
// Tests: both rings back to their start-up state (unallocated, census off).
void gpu_debug_rings_release_for_tests();

u64 gpu_gp0_ring_total();
u32 gpu_gp0_ring_capacity();
int gpu_gp0_ring_max_words();
void gpu_gp0_ring_frame_span(u32* oldest, u32* newest);
int gpu_gp0_ring_dump_frame(u32 frame, Gp0RingRecord* records, int max);
// The same scan in parts: from the *at-th record held (oldest first) for at
// most `scan` records, advancing *at; the count copied.
int gpu_gp0_ring_scan_frame(u32 frame, u64* at, u64 scan, Gp0RingRecord* records, int max);
// While on, the ring records nothing (a debug dump scans it across polls).
void gpu_gp0_ring_hold(bool on);
u64 gpu_get_gp0_count();
u32 gpu_get_opcode_count(u32 opcode);
void gpu_get_gp0_stats(u64* nop, u64* fill, u64* draw, u64* env, u64* copy);
int gpu_get_a0_count();
int gpu_get_a0_history(int i, u16* x, u16* y, u16* w, u16* h, u32* word0, u32* word1, u32* count);
int gpu_get_a0_extra(int i, u32* func, u32* sp, u32* ra, u32* s1, u32 stack[10]);
int gpu_get_a0_src(int i, u32* s2, u32* a0, u32* a1, u32* frame);
int gpu_get_c0_count();
int gpu_get_c0_history(int i, u16* x, u16* y, u16* w, u16* h, u32* func, u32* sp, u32* s1, u32* word0, u32* word1,
                       u32* count);
void gpu_arm_shaded_quad_capture();
// Disarms; gives the buffer and returns the entries captured.
int gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** out);
int gpu_texture_correction_hits();
void gpu_texture_correction_stats(u64* attempts, u64* hits, u64* disabled, u64* no_source, u64* no_depth);
void gpu_get_crtc_debug(int* x1, int* x2, int* y1, int* y2, int* hres1, int* hres2);
void gpu_get_draw_area(GpuDrawAreaInfo* out);
// One text line of every register field.
void gpu_cosim_dump(char* buf, int size);
