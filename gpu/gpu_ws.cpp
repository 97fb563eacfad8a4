// Widescreen configuration and margins, the native 4:3 decision, sprite tags
// and native-wide presentation. The site tables and cull queries live in
// gpu_ws_sites.cpp.
#include "gpu/gpu_ws.h"

#include <algorithm>
#include <cstdlib>

#include "core/interp.h"
#include "core/memory.h"
#include "diag/device_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws_diag.h"
#include "gpu/mdec.h"
#include "platform/env.h"

// ---- configuration ---------------------------------------------------------
int ws_mode = 0;
int ws_cfg_num = 4, ws_cfg_den = 3;
// Horizontal squash as a reduced fraction. It is 1/1 outside mode 1, and equality of the two is
// the test for "no squash" throughout.
int ws_xnum = 1, ws_xden = 1;
u32 ws_anchor_addr = 0;
int ws_hud_sprt = 0;
// Negative means no override; 0 is a real override that forces the margin to nothing.
int ws_margin_override = -1;
int ws_cull_guard_pixels = 0, ws_activation_guard_pixels = 0;
int ws_full_2d = 0, ws_gte_game_mode_cfg = 0, ws_precise_nclip_cfg = 0, ws_clear_reveal = 0;
int ws_auto_ui_squash = 0;
int ws_nw_hud_corners = 0, ws_nw_hud_tag_rects = 0, ws_nw_backdrop = 0, ws_nw_flat_backdrop = 0;
int ws_nw_phase_backdrop = 0, ws_nw_textured_edges = 0;
int g_ws_tex_edge_pct = 0;
u32 ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;
u32 ws_gameplay_state_addr = 0;
u32 ws_gameplay_state_values[16] = {};
int ws_gameplay_state_value_count = 0;
int ws_fb_base[4] = {0, 0, 0, 0};
int ws_fb_n = 0;

// ---- native 4:3 evidence ---------------------------------------------------
// A stamp of -1000 is stale at every frame number.
constexpr u32 kStale = static_cast<u32>(-1000);
u32 ws_last_gte_stamp = kStale, ws_gte_frame = 0xFFFFFFFFu, ws_gte_count = 0, ws_gte_prev_verts = 0;
// The "last" stamp is the newest frame that reached the vertex threshold; the "sust" stamp moves
// only when the frame before it did so too.
u32 ws_last_world3d_stamp = kStale, ws_sust_world3d_stamp = kStale;
u32 ws_last_tag_stamp = kStale, ws_last_3d_stamp = kStale;
u32 ws_ovh_frame = 0xFFFFFFFFu, ws_ovh_count = 0, ws_ovh_prev = 0;
u32 ws_last_ovh_stamp = kStale, ws_sust_ovh_stamp = kStale;
int s_ws_fmv_frame_cache = -1, s_ws_fmv_cached = 0;

// ---- native-wide phase -----------------------------------------------------
u32 s_bg_phase_frame = 0xFFFFFFFFu;
int s_bg_phase_over = 0;
u32 g_bdg_src_lo = 0, g_bdg_src_hi = 0;
static u32 s_bdg_frame = 0xFFFFFFFFu;

namespace {

constexpr u32 kUnknownSource = 0xFFFFFFFFu;

u32 frame_now() { return static_cast<u32>(s_frame_count); }
// Age of a stamp; stamps ahead of the frame (a restarted counter) are huge.
u32 age(u32 stamp) { return frame_now() - stamp; }
int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Cross-multiplied to stay in integers: 16:9 compares 48 with 36.
bool wider_than_43() { return ws_cfg_num * 3 > ws_cfg_den * 4; }

int display_width_or_320(const GpuDisplayInfo& info) { return info.width ? info.width : 320; }

}  // namespace

void gpu_ws_configure(int num, int den, u32 anchor_addr, int hud_sprt, int mode) {
  ws_mode = mode;
  ws_cfg_num = num > 0 ? num : 4;
  ws_cfg_den = den > 0 ? den : 3;
  if (mode == 1) {
    // Euclid's algorithm reduces the squash. For 16:9, a is 36 and b is 48, their common divisor
    // is 12, and the result is 3/4.
    int a = ws_cfg_den * 4, b = ws_cfg_num * 3;
    int x = a, y = b;
    while (y != 0) {
      const int t = x % y;
      x = y;
      y = t;
    }
    ws_xnum = a / x;
    ws_xden = b / x;
  } else {
    ws_xnum = ws_xden = 1;
  }
  ws_anchor_addr = anchor_addr;
  ws_hud_sprt = hud_sprt;
  // Comes last because the target is worked out from the mode and ratio just stored.
  ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int on) { ws_full_2d = on != 0; }
// Each call, even one that repeats the current setting, restarts the prepass, reject and candidate
// counters.
void gpu_ws_set_auto_ui_squash(int on) {
  ws_auto_ui_squash = on != 0;
  ws_ui_prepass_count = 0;
  ws_ui_prepass_rank = 0xFFFF;
  ws_auto_ui_dense = 0;
  for (u32& r : ws_ui_reject) r = 0;
  ws_ui_rankdrop_count = 0;
  ws_auto_ui_candidate_count = ws_auto_ui_transform_count = 0;
}
void gpu_ws_set_clear_reveal(int on) { ws_clear_reveal = on != 0; }
void gpu_ws_set_gte_game_mode(int on) { ws_gte_game_mode_cfg = on != 0; }
void gpu_ws_set_precise_nclip(int on) {
  ws_precise_nclip_cfg = on != 0;
  gpu_pgxp_rederive_enable();
}

void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count) {
  ws_gameplay_state_addr = addr;
  // A null list or a count of 0 switches the gate off, since its users require both an address and
  // at least one value. Entries past 16 are dropped.
  const int n = values ? clamp_int(count, 0, 16) : 0;
  for (int i = 0; i < n; ++i) ws_gameplay_state_values[i] = values[i];
  ws_gameplay_state_value_count = n;
}

void gpu_ws_set_cull_guard_pixels(int pixels) { ws_cull_guard_pixels = clamp_int(pixels, 0, 256); }
void gpu_ws_set_activation_guard_pixels(int pixels) {
  ws_activation_guard_pixels = clamp_int(pixels, 0, 256);
}

// A null or empty list leaves that axis as it was, so one axis can be set alone. Each list is cut
// at 8 entries.
void gpu_ws_set_cull_imms(const uint32_t* w_imms, int w_count, const uint32_t* h_imms, int h_count) {
  if (w_imms && w_count > 0) {
    ws_cull_w_n = std::min(w_count, 8);
    for (int i = 0; i < ws_cull_w_n; ++i) ws_cull_w_imms[i] = static_cast<int>(w_imms[i]);
  }
  if (h_imms && h_count > 0) {
    ws_cull_h_n = std::min(h_count, 8);
    for (int i = 0; i < ws_cull_h_n; ++i) ws_cull_h_imms[i] = static_cast<int>(h_imms[i]);
  }
}

void gpu_ws_set_nw_hud_corners(int on) { ws_nw_hud_corners = on != 0; }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
  // Segment bits are stripped here and from the packet source in ws_nw_hud_shift, so the two
  // compare as physical addresses. The range excludes hi, and lo >= hi matches nothing.
  ws_nw_left_hud_packet_lo = lo & 0x1FFFFFFF;
  ws_nw_left_hud_packet_hi = hi & 0x1FFFFFFF;
}
void gpu_ws_set_nw_backdrop(int on) { ws_nw_backdrop = on != 0; }
void gpu_ws_set_nw_flat_backdrop(int on) { ws_nw_flat_backdrop = on != 0; }
void gpu_ws_set_nw_phase_backdrop(int on) { ws_nw_phase_backdrop = on != 0; }
void gpu_ws_set_nw_textured_edges(int on, int scale_percent) {
  ws_nw_textured_edges = on != 0;
  g_ws_tex_edge_pct = scale_percent;
}
void gpu_ws_set_margin_override(int pixels) { ws_margin_override = pixels; }
int gpu_ws_set_nw_hud_tag_rects(int on) {
  ws_nw_hud_tag_rects = on != 0;
  return ws_nw_hud_tag_rects;
}

// ---- margins ---------------------------------------------------------------

int ws_native_wide_margin(int w) {
  // Half of the extra width, rounded to nearest by the leading term. At 16:9 and w 320 this is (36
  // + 12 * 320) / 72 = 53 on each side. At 4:3 the factor of w is zero and the result is 0.
  return (4 * ws_cfg_den + (3 * ws_cfg_num - 4 * ws_cfg_den) * w) / (8 * ws_cfg_den);
}

int ws_disp_w() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr)) return info.width / 2;
  return info.width;
}

// An override wins outright and gets no guard. The native-wide branch does not ask for the 4:3
// decision, so its margin stays while a 4:3 picture is shown; the squash branch drops to 0 then.
int psx_ws_x_margin() {
  if (ws_margin_override >= 0) return ws_margin_override;
  if (ws_mode == 2 && wider_than_43()) {
    int m = 0;
    if (!ws_local_viewport_layout(nullptr, nullptr, nullptr, &m)) m = ws_native_wide_margin(ws_disp_w());
    return m + ws_cull_guard_pixels;
  }
  if (ws_xnum == ws_xden || gpu_ws_present_native_43()) return 0;
  // The squash margin is based on half of a 320-pixel width: 3/4 gives (160 + 1) / 3 = 53, before
  // the guard.
  return ((ws_xden - ws_xnum) * 160 + ws_xnum / 2) / ws_xnum + ws_cull_guard_pixels;
}

int psx_ws_activation_margin() {
  const int m = psx_ws_x_margin();
  // The activation guard widens an existing margin only, so a 4:3 picture does not gain one.
  return m <= 0 ? 0 : m + ws_activation_guard_pixels;
}

// ---- native 4:3 decision ---------------------------------------------------

namespace {

platform::EnvSwitch s_force_2d{"PSX_WS_FORCE_2D", platform::EnvRule::kStartsWithOne};

// Movies and 24-bit pictures end at the 4:3 edges; tested once per frame.
int movie_or_24bit() {
  const int frame = static_cast<int>(frame_now());
  if (s_ws_fmv_frame_cache == frame) return s_ws_fmv_cached;
  s_ws_fmv_frame_cache = frame;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  s_ws_fmv_cached = info.depth24 ? 1 : (mdec_recently_active(30) ? 1 : 0);
  return s_ws_fmv_cached;
}

bool gameplay_state_matches() {
  const u32 v = psx_read_word(ws_gameplay_state_addr);
  for (int i = 0; i < ws_gameplay_state_value_count; ++i)
    if (ws_gameplay_state_values[i] == v) return true;
  return false;
}

// Six frames of grace keep the decision from flickering when the overhang briefly stops.
bool overhang_sustained() { return age(ws_sust_ovh_stamp) <= 6; }

}  // namespace

int gpu_ws_gameplay_evidence() {
  // A configured state gate decides alone; the weaker signs below count only without one.
  if (ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count > 0) return gameplay_state_matches() ? 1 : 0;
  if (ws_full_2d || s_force_2d.on()) return 1;
  if (ws_gte_game_mode_cfg && age(ws_last_gte_stamp) <= 45) return 1;
  return age(ws_last_tag_stamp) <= 2 ? 1 : 0;
}

// Returns 1 to keep the picture at 4:3. A matching state value is not enough by itself: it also
// needs forced 2D, the GTE game mode or a sustained overhang. Each path that would go wide still
// passes through the movie test, which can bring 4:3 back. Mode 0 answers 0 because there is no
// widescreen to suppress.
int gpu_ws_present_native_43() {
  if (ws_mode == 0) return 0;
  const bool forced_2d = ws_full_2d || s_force_2d.on();
  if (ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count > 0) {
    if (!gameplay_state_matches()) return 1;
    if (!(forced_2d || ws_gte_game_mode_cfg) && !overhang_sustained()) return 1;
    return movie_or_24bit();
  }
  if (forced_2d) return movie_or_24bit();
  if (ws_gte_game_mode_cfg && age(ws_last_gte_stamp) <= 45) return movie_or_24bit();
  if (age(ws_last_tag_stamp) <= 2) {
    if (ws_gte_game_mode_cfg || overhang_sustained()) return movie_or_24bit();
    return 1;
  }
  return 1;
}

void psx_ws_note_gte_project(int n) {
  const u32 frame = frame_now();
  if (ws_gte_frame != frame) {
    // The previous count is kept only if it belongs to the frame directly before; after a gap it
    // is 0.
    ws_gte_prev_verts = ws_gte_frame + 1 == frame ? ws_gte_count : 0;
    ws_gte_frame = frame;
    ws_gte_count = 0;
  }
  ws_gte_count += static_cast<u32>(n);
  if (ws_gte_game_mode_cfg) {
    // In this mode a frame needs three projected vertices before it counts as evidence: three
    // calls with n = 1 stamp it on the third.
    if (ws_gte_count < 3) return;
    ws_last_gte_stamp = frame;
  }
  // The stamp comparison lets this run once per frame. Without it, a second call would replace the
  // history that the consecutive-frame test below relies on.
  if (ws_gte_count >= 48 && ws_last_world3d_stamp != frame) {
    if (ws_last_world3d_stamp + 1 == frame) ws_sust_world3d_stamp = frame;
    ws_last_world3d_stamp = frame;
  }
}

int ws_native_wide_active() { return ws_mode == 2 && !gpu_ws_present_native_43() ? 1 : 0; }

int gpu_ws_precise_nclip_enabled() {
  return ws_precise_nclip_cfg && ws_xnum != ws_xden && !gpu_ws_present_native_43() ? 1 : 0;
}

// ---- sprite tags -----------------------------------------------------------

namespace {

struct WsTag {
  u32 addr;  // packet address & 0x1FFFFC; 0 = empty
  u32 frame;
  s32 anchor;
};
constexpr int kTagSlots = 4096;
// Open-addressed table. Lookup and insertion both probe the same 8 slots from the home slot, so
// the two limits must change together.
WsTag ws_tags[kTagSlots];

// Keys are word-aligned, so the two low zero bits are dropped to spread neighbouring packets over
// the slots.
u32 tag_home(u32 key) { return (key >> 2) & (kTagSlots - 1); }

const WsTag* find_fresh_tag(u32 key) {
  if (key == 0) return nullptr;  // never stored: empty slots hold 0
  const u32 h = tag_home(key), frame = frame_now();
  for (u32 k = 0; k < 8; ++k) {
    const WsTag& t = ws_tags[(h + k) & (kTagSlots - 1)];
    // Packet memory is reused, so a tag more than 2 frames old is ignored even when its address
    // matches.
    if (t.addr == key && frame - t.frame <= 2) return &t;
  }
  return nullptr;
}

}  // namespace

void psx_ws_sprite_tag(CPUState* cpu) {
  if (ws_mode == 0 || ws_anchor_addr == 0 || !cpu) return;
  const u32 key = cpu->gpr[4] & 0x1FFFFC;
  if (key == 0) return;
  // The low halfword is taken as signed: 0xFFF0 becomes -16.
  const s32 anchor = static_cast<s16>(cpu->read_word(ws_anchor_addr) & 0xFFFF);
  const u32 frame = frame_now();
  const u32 h = tag_home(key);
  int slot = -1;
  // Used slots do not become empty again, so stopping at the first match or empty slot cannot
  // leave a second copy of the key further along.
  for (u32 k = 0; k < 8 && slot < 0; ++k) {
    const u32 i = (h + k) & (kTagSlots - 1);
    if (ws_tags[i].addr == key || ws_tags[i].addr == 0) slot = static_cast<int>(i);
  }
  // With the window full, the last slot that is at least 3 frames old is reused, which lookups
  // already ignore. If all are fresh, the home slot is overwritten.
  if (slot < 0) {
    slot = static_cast<int>(h);
    for (u32 k = 1; k < 8; ++k) {
      const u32 i = (h + k) & (kTagSlots - 1);
      if (frame - ws_tags[i].frame >= 3) slot = static_cast<int>(i);
    }
  }
  ws_last_tag_stamp = frame;
  ws_tags[slot] = WsTag{key, frame, anchor};
}

int ws_current_tag(int* anchor) {
  const u32 src = g_gpu.gp0_cmd_source_addr;
  if (src == kUnknownSource) return 0;
  // Tags are keyed by packet address, and the command may start one word after it: source
  // 0x80100004 looks up 0x100000 first. The source address itself is the second choice.
  const WsTag* t = find_fresh_tag((src - 4) & 0x1FFFFC);
  if (!t) t = find_fresh_tag(src & 0x1FFFFC);
  if (!t) return 0;
  if (anchor) *anchor = t->anchor;
  return 1;
}

int psx_ws_prim_is_tagged() { return ws_current_tag(nullptr); }

// The anchor matters only while the squash is in effect, so an unsquashed or 4:3 picture reports
// no tag.
int ws_tagged_anchor(int* out) {
  if (ws_xnum == ws_xden || gpu_ws_present_native_43()) return 0;
  int anchor = 0;
  if (!ws_current_tag(&anchor)) return 0;
  if (out) *out = anchor;
  return 1;
}

// ---- native-wide presentation ----------------------------------------------

namespace {

// The local viewport's base and width, else the display's (320 when 0).
void viewport_span(int* base, int* width) {
  if (ws_local_viewport_layout(base, width, nullptr, nullptr)) return;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  *base = 0;
  *width = display_width_or_320(info);
}

// M' of the HUD shift and O of the wide target: the local viewport's margin
// or the native-wide margin without its guard.
int nw_margin() {
  int m = 0;
  if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &m)) return m;
  return ws_native_wide_margin(ws_disp_w());
}

bool is_display_buffer(int x) {
  for (int i = 0; i < ws_fb_n && i < 4; ++i)
    if (ws_fb_base[i] == x) return true;
  return false;
}

}  // namespace

int ws_nw_offset() {
  if (!ws_native_wide_active() || !wider_than_43()) return 0;
  return nw_margin();
}

int ws_nw_extra() { return 2 * ws_nw_offset(); }

bool draw_area_overlaps(int x, int y, int w, int h) {
  const GpuRegs& g = g_gpu;
  // The draw area includes its right and bottom edges while the rectangle excludes its own, hence
  // the mix of <= and >. A rectangle at 0 with width 320 does not touch an area starting at 320.
  return x <= g.draw_area_right && x + w > g.draw_area_left && y <= g.draw_area_bottom && y + h > g.draw_area_top;
}

int ws_display_viewport_draw_target(int* out) {
  if (!ws_native_wide_active()) return 0;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (info.depth24 || info.disabled || info.width <= 0 || info.height <= 0) return 0;
  if (!draw_area_overlaps(info.vram_x, info.vram_y, info.width, info.height)) return 0;
  if (out) *out = info.vram_x;
  return 1;
}

// Must run again whenever the mode, the draw area or the display changes, as the target follows
// all three. The surface is sized first, then its base is picked: local viewport, displayed
// picture, then a known display buffer holding the draw area's left edge. With no match, wide
// drawing is off.
void ws_nw_sync_target() {
  if (!ws_native_wide_active()) {
    gr_wide_disable_target();
    return;
  }
  int target_w = 0;
  if (!ws_local_viewport_layout(nullptr, nullptr, &target_w, nullptr))
    target_w = ws_disp_w() + 2 * ws_nw_offset();
  gr_wide_configure(target_w, ws_nw_offset());
  int x = 0;
  if (ws_local_viewport_draw_target(&x) || ws_display_viewport_draw_target(&x))
    gr_wide_set_target(x);
  else if (is_display_buffer(g_gpu.draw_area_left))
    gr_wide_set_target(g_gpu.draw_area_left);
  else
    gr_wide_disable_target();
}

int ws_nw_backdrop_stretch_quad(int xs[4], int ys[4]) {
  const int o = ws_nw_offset();
  if (o < 1) return 0;
  int b = 0, wv = 0;
  viewport_span(&b, &wv);
  const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
  const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
  // A backdrop must come within 24 pixels of both viewport sides and be at least 64 lines tall.
  if (x0 > b + 24 || x1 < b + wv - 24 || y1 - y0 < 64) return 0;
  // Every corner must also lie near the bounding box's edges on both axes, which turns away
  // slanted or tapering quads. Coordinates are written only after all four pass, so a refusal
  // leaves them intact.
  for (int i = 0; i < 4; ++i) {
    const bool near_x = xs[i] - x0 <= 24 || x1 - xs[i] <= 24;
    const bool near_y = ys[i] - y0 <= 24 || y1 - ys[i] <= 24;
    if (!near_x || !near_y) return 0;
  }
  const int c = b + wv / 2;
  for (int i = 0; i < 4; ++i) {
    const int d = xs[i] - c;
    // Scales about the viewport's centre, rounding away from zero so both sides grow alike. With b
    // 0, wv 320 and o 53, x 0 becomes -53 and x 320 becomes 373.
    xs[i] = c + (d * (wv + 2 * o) + (d < 0 ? -(wv / 2) : wv / 2)) / wv;
  }
  return 1;
}

int ws_nw_hud_shift(int x, int w) {
  if (!ws_native_wide_active() || !wider_than_43()) return 0;
  const int m = nw_margin();
  if (m <= 0) return 0;
  const u32 src = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFF;
  const bool left_packet = ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi &&
                           src >= ws_nw_left_hud_packet_lo && src < ws_nw_left_hud_packet_hi;
  if (!left_packet && !ws_nw_hud_corners) return 0;
  // Tagged sprites stay in place unless tag rectangles were enabled, even inside the left packet
  // range.
  if (ws_anchor_addr != 0 && !ws_nw_hud_tag_rects && ws_current_tag(nullptr)) return 0;
  int b = 0, wv = 0;
  viewport_span(&b, &wv);
  // This is six times the distance from the viewport's left edge to the item's centre, which
  // compares thirds without division. For wv 320, x 10 and w 40 give 180, below 640, so the item
  // moves left; x 150 gives 1020, in the middle third, and stays.
  const int d = 6 * (x - b) + 3 * w;
  if (d < 2 * wv) return -m;
  if (d > 4 * wv) return m;
  return 0;
}

void ws_nw_hud_shift_vertices(int xs[3]) {
  const int lo = std::min({xs[0], xs[1], xs[2]}), hi = std::max({xs[0], xs[1], xs[2]});
  // One shift, chosen from the bounding span, is applied to all three vertices so the triangle
  // keeps its shape.
  const int shift = ws_nw_hud_shift(lo, hi - lo);
  for (int i = 0; i < 3; ++i) xs[i] += shift;
}

void ws_bg_phase_note(u32 opcode) {
  const u32 frame = frame_now();
  if (frame != s_bg_phase_frame) {
    s_bg_phase_frame = frame;
    s_bg_phase_over = 0;
  }
  // These opcodes are the shaded polygons. The first one ends the backdrop phase for the rest of
  // the frame.
  if (opcode >= 0x30 && opcode <= 0x3F) {
    s_bg_phase_over = 1;
    ws_last_3d_stamp = frame;
  }
}

// Returns 0 for no backdrop, 1 for a backdrop and 2 for a textured polygon under the edge option;
// a debug filter can replace the whole decision. The source range is updated before any return, so
// it also covers primitives that are turned down.
int psx_ws_prim_in_backdrop() {
  const GpuRegs& g = g_gpu;
  const u32 frame = frame_now();
  const bool known = g.gp0_cmd_source_addr != kUnknownSource;
  if (known) {
    const u32 src = g.gp0_cmd_source_addr;
    if (s_bdg_frame != frame) {
      s_bdg_frame = frame;
      g_bdg_src_lo = g_bdg_src_hi = src;
    }
    g_bdg_src_lo = std::min(g_bdg_src_lo, src);
    g_bdg_src_hi = std::max(g_bdg_src_hi, src);
  }
  if (g_dbg_mode != 0) return ws_dbg_backdrop_filter();
  const u32 opcode = g.gp0_cmd_buf[0] >> 24;
  // Bit 2 of a polygon opcode means textured, so 0x24 qualifies and 0x20 does not.
  if (ws_nw_textured_edges && opcode >= 0x20 && opcode <= 0x3F && (opcode & 4)) return 2;
  const bool new_frame = s_bg_phase_frame != frame;
  // The phase is restarted here as well, because this query may come before the frame's first
  // ws_bg_phase_note; otherwise last frame's ended phase would carry over.
  if (new_frame) {
    s_bg_phase_frame = frame;
    s_bg_phase_over = 0;
  }
  if (ws_nw_phase_backdrop) return new_frame || !s_bg_phase_over ? 1 : 0;
  if (s_bg_phase_over) return 0;
  // Without the phase option, being early in the frame is not enough: the primitive must also
  // carry a fresh sprite tag.
  return ws_mode != 0 && known && ws_current_tag(nullptr) ? 1 : 0;
}

int gpu_ws_nw_flat_backdrop_enabled() { return ws_nw_flat_backdrop; }
