// Widescreen diagnostics: the snapshot of every decision and counter (read
// by the present ring), the census of drawn primitives and its CSV dump, the
// ring of backdrop-store events, a JSON view of the UI prepass, and the debug
// backdrop filter. The rings are allocated when they first record.
#pragma once
#include <cstddef>

#include "gpu/gpu_ws.h"
#include "platform/types.h"

struct GpuWsDebugInfo {
  int scale_active;  // ws_xnum != ws_xden
  int scale_wide;    // and the frame presented wide
  int evidence;      // gameplay evidence of the native 4:3 decision
  int native_43;
  int x_margin;
  int activation_margin;
  int xnum, xden, mode;
  int nw_extra;
  u64 frame;
  int last_tag_stamp, last_3d_stamp, gte_prev_verts, sust_world3d_stamp, ovh_prev, sust_ovh_stamp;
  int ui_squash, ui_dense;
  int ui_rank;  // -1 for none
  u64 ui_candidates, ui_transforms;
  u64 cone_calls, cone_identity_43, cone_vanilla_keep, cone_visible_keep, cone_guard_keep,
      cone_hysteresis_keep, cone_outside_reject, cone_queue_reject;
  u32 queue_highwater[3];
  u64 angle_calls, angle_identity;
  int angle_max_vanilla, angle_max_widened;
};
// Fills the snapshot; nothing for a null pointer.
void gpu_ws_get_debug(GpuWsDebugInfo* out);

// ---- primitive census --------------------------------------------------------
struct WsCensusRecord {
  u32 frame, src;
  s16 cam_x, cam_y, x, y, xmin, xmax, base_x;
  u8 opcode, tagged;
};
static_assert(sizeof(WsCensusRecord) == 24);
constexpr u32 kWsCensusRecords = 0x200000;
extern int ws_census_on;  // recording switch, on once the debug server starts
// The decoder's record of a draw command (opcode 0x20-0x7F).
void ws_census_record(u32 opcode, const u32* cmd);
int gpu_ws_census_set(int on);
u64 gpu_ws_census_seq();
// Writes the census lines of frames frame_lo..frame_hi to `name`, a bare
// file name in the diagnostics folder (the working folder): the lines
// written; 0 without a census (no file); 0xFFFFFFFF when the name is refused
// or the file cannot be written (an older file of that name stays as it was).
u32 gpu_ws_census_dump(u32 frame_lo, u32 frame_hi, const char* name);
// Tests: back to the start-up state (nothing recorded, census off).
void gpu_ws_census_release_for_tests();

// ---- backdrop-store events ---------------------------------------------------
// The interpreter's backdrop preload notes the guest range of the backdrop
// packet area here.
extern u32 g_ws_backdrop_lo, g_ws_backdrop_hi;
void psx_ws_backdrop_ring_note(u32 pc, int kind, int count, int value, int result, int ext, int cam,
                               int cnt, u32 base, u32 dl);
void gpu_ws_backdrop_ring_clear_for_tests();

// JSON members (no braces) written into buf, clamped to size bytes with the
// terminator; each returns the length written.
size_t psx_ws_backdrop_ring_json(char* buf, size_t size);
size_t psx_ws_ui_groups_json(char* buf, size_t size);

// ---- debug backdrop filter ---------------------------------------------------
extern int g_dbg_mode;  // 0 off
extern u32 g_dbg_lo, g_dbg_hi, g_dbg_clut;
extern u32 g_dbg_match_n, g_dbg_match_tagged;  // latched at each presented frame
// The filter's answer for the current command (g_dbg_mode != 0).
int ws_dbg_backdrop_filter();
// Latches and zeroes the per-frame match counters (the renderer's present).
void psx_ws_dbg_gate_frame_snapshot();
