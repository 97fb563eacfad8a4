// TEMPORARY stand-ins for the widescreen diagnostics of the Widescreen II
// work (see pending_ws_diag.h); they answer as an empty census, an empty
// backdrop ring and UI prepass, and an unconfigured background ring. The
// snapshot is read from the widescreen state that exists already.
#include "diag/pending_ws_diag.h"

#include <cstdio>

#include "diag/debug_server.h"

int g_dbg_mode = 0;
u32 g_dbg_lo = 0, g_dbg_hi = 0, g_dbg_clut = 0;
u32 g_dbg_match_n = 0, g_dbg_match_tagged = 0;

namespace {
int s_census_on = 1;
int s_freshfix = 1;
}  // namespace

// A null pointer is ignored. Otherwise the struct is zeroed first, so the fields not assigned
// below (evidence, ui_dense, ui_candidates and ui_transforms) read as 0.
void gpu_ws_get_debug(GpuWsDebugInfo* out) {
  if (!out) return;
  *out = GpuWsDebugInfo{};
  out->native_43 = gpu_ws_present_native_43();
  out->scale_active = ws_xnum != ws_xden;
  // Both conditions are needed: a ratio other than 1:1 counts as wide only while the picture is
  // not presented as native 4:3.
  out->scale_wide = out->scale_active && !out->native_43;
  out->x_margin = psx_ws_x_margin();
  out->activation_margin = psx_ws_activation_margin();
  out->xnum = ws_xnum;
  out->xden = ws_xden;
  out->mode = ws_mode;
  out->nw_extra = 2 * ws_nw_offset();
  out->frame = s_frame_count;
  out->last_tag_stamp = int(ws_last_tag_stamp);
  out->last_3d_stamp = int(ws_last_3d_stamp);
  out->gte_prev_verts = int(ws_gte_prev_verts);
  out->sust_world3d_stamp = int(ws_sust_world3d_stamp);
  out->ovh_prev = int(ws_ovh_prev);
  out->sust_ovh_stamp = int(ws_sust_ovh_stamp);
  out->ui_squash = ws_auto_ui_squash;
  out->ui_rank = -1;
  const WsAspectConeCounters c = gpu_ws_aspect_cone_counters();
  out->cone_calls = c.calls;
  out->cone_identity_43 = c.identity_43;
  out->cone_vanilla_keep = c.vanilla_keep;
  out->cone_visible_keep = c.visible_keep;
  out->cone_guard_keep = c.guard_keep;
  out->cone_hysteresis_keep = c.hysteresis_keep;
  out->cone_outside_reject = c.outside_reject;
  out->cone_queue_reject = c.queue_reject;
  for (int i = 0; i < 3; ++i) out->queue_highwater[i] = c.queue_highwater[i];
  const WsAngleCounters a = gpu_ws_angle_counters();
  out->angle_calls = a.calls;
  out->angle_identity = a.identity_43;
  out->angle_max_vanilla = a.max_vanilla;
  out->angle_max_widened = a.max_widened;
}

// Stores and returns the flag reduced to 0 or 1, so passing 5 answers 1. The census itself stays
// empty either way.
int gpu_ws_census_set(int on) { return s_census_on = on != 0; }
u64 gpu_ws_census_seq() { return 0; }
u32 gpu_ws_census_dump(u32, u32, const char*) { return 0; }

size_t psx_ws_backdrop_ring_json(char* buf, size_t size) {
  // The text is bare members without the enclosing braces, so the caller supplies those.
  const int n = std::snprintf(buf, size, "\"seq\":0,\"n\":0,\"ents\":[]");
  // snprintf reports the full length even when it had to cut the text, so the result is limited to
  // what the buffer holds. The 23 characters return 23 in a large buffer, 9 when size is 10, and 0
  // when size is 0 or formatting fails.
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size ? size - 1 : 0;
}

// Bare members again, with the same length rule as the backdrop ring. Only squash is a live value;
// the rest is fixed text.
size_t psx_ws_ui_groups_json(char* buf, size_t size) {
  const int n = std::snprintf(buf, size,
                              "\"active\":0,\"squash\":%d,\"dense\":0,\"rank\":-1,\"disp_x\":0,\"disp_w\":320,"
                              "\"join_gap\":24,\"rejected\":{\"opcode\":0,\"not_axis\":0,\"degenerate\":0,"
                              "\"too_big\":0,\"cap\":0,\"rank\":0},\"n\":0,\"rank_dropped\":[],\"items\":[]",
                              ws_auto_ui_squash);
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size ? size - 1 : 0;
}

// Like the census switch, this keeps any non-zero flag as 1 and returns the stored value, which
// the getter then reports.
int gpu_ws_qv7e_set_freshfix(int flag) { return s_freshfix = flag != 0; }
int gpu_ws_qv7e_freshfix_get() { return s_freshfix; }
int gpu_ws_qv7e_refill_cols() { return 0; }
int gpu_ws_qv7e_validate(int* out_count) {
  if (out_count) *out_count = 0;
  return 0;
}
