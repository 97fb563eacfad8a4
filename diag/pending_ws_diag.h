// TEMPORARY: the widescreen diagnostics that the Widescreen II work is
// building (gpu/gpu_ws_diag.h, gpu/gpu_ws_bg2d.h), declared as that work
// declares them so the debug commands build before it lands. Merging it
// replaces this header's includers' line with those two headers and deletes
// this file and pending_ws_diag.cpp.
#pragma once
#include <cstddef>

#include "gpu/gpu_ws.h"
#include "platform/types.h"

struct GpuWsDebugInfo {
  int scale_active;
  int scale_wide;
  int evidence;
  int native_43;
  int x_margin;
  int activation_margin;
  int xnum, xden, mode;
  int nw_extra;
  u64 frame;
  int last_tag_stamp, last_3d_stamp, gte_prev_verts, sust_world3d_stamp, ovh_prev, sust_ovh_stamp;
  int ui_squash, ui_dense;
  int ui_rank;
  u64 ui_candidates, ui_transforms;
  u64 cone_calls, cone_identity_43, cone_vanilla_keep, cone_visible_keep, cone_guard_keep, cone_hysteresis_keep,
      cone_outside_reject, cone_queue_reject;
  u32 queue_highwater[3];
  u64 angle_calls, angle_identity;
  int angle_max_vanilla, angle_max_widened;
};
void gpu_ws_get_debug(GpuWsDebugInfo* out);

int gpu_ws_census_set(int on);
u64 gpu_ws_census_seq();
u32 gpu_ws_census_dump(u32 frame_lo, u32 frame_hi, const char* name);

size_t psx_ws_backdrop_ring_json(char* buf, size_t size);
size_t psx_ws_ui_groups_json(char* buf, size_t size);

extern int g_dbg_mode;
extern u32 g_dbg_lo, g_dbg_hi, g_dbg_clut;
extern u32 g_dbg_match_n, g_dbg_match_tagged;

int gpu_ws_qv7e_set_freshfix(int flag);
int gpu_ws_qv7e_freshfix_get();
int gpu_ws_qv7e_refill_cols();
int gpu_ws_qv7e_validate(int* out_count);

extern u32 g_ws_backdrop_lo, g_ws_backdrop_hi;
