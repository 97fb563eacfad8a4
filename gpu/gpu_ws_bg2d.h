// Background-ring refill helpers: hooks meant for a 2-D game's own refill
// sites that widen the range of tile columns it streams in native-wide
// mode, and a refill of the column ring from the game's tile maps. Only the
// configuration, the refill switch and the validation are reached in this
// runtime (start-up and the debug command); no translated code calls the
// column hooks.
#pragma once
#include <cstdint>

#include "platform/types.h"

// The ring's geometry from game.toml's widescreen.bg2d table (start-up).
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap);
int gpu_ws_bg2d_set_parent_links(int flag);
int gpu_ws_qv7e_set_freshfix(int flag);
int gpu_ws_qv7e_freshfix_get();
int gpu_ws_qv7e_refill_cols();  // columns handled by the last refill
// Re-derives the visible columns from guest RAM: the cells compared, and in
// *out_count those that differ from the ring.
int gpu_ws_qv7e_validate(int* out_count);

// Column hooks: the game's own value unless the ring is widened.
int psx_ws_bg2d_startx(int x);
int psx_ws_qv7e_bg_startx(int x);
int psx_ws_bg2d_stream_left(int x);
int psx_ws_qv7e_bg_stream_left(int x);
int psx_ws_bg2d_stream_right(int x);
int psx_ws_qv7e_bg_stream_right(int x);
int psx_ws_bg2d_undercap(int n, int cap);
int psx_ws_qv7e_bg_undercap(int n);
int psx_ws_bg2d_startcol(int col, int mask);
int psx_ws_qv7e_bg_startcol(int col);
int psx_ws_bg2d_cols(int n);
int psx_ws_qv7e_bg_cols(int n);
void psx_ws_qv7e_bg_refill_all();
void psx_ws_qv7e_bg_stage_init();
int psx_ws_qv7e_bg_bufbase(int x);

// Geometry and state (compiled-in defaults; see gpu_ws_bg2d.cpp).
extern u32 g_bg2d_layer_base, g_bg2d_ring_base, g_bg2d_map_size_addr, g_bg2d_layer_stride_addr;
extern u32 g_bg2d_ring_cols, g_bg2d_layer_count, g_bg2d_layer_struct_stride, g_bg2d_packet_cap;
extern int g_bg2d_native_cols, g_bg2d_parent_links;
extern int g_qv7e_freshfix, g_qv7e_refill_frame, g_qv7e_refill_cols, g_qv7e_void_generation;
