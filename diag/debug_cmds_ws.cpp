// Debug commands that tune the widescreen machinery while the game runs and
// read its counters. Each handler is a thin reader or writer of state that
// the widescreen code and the OpenGL backdrop handling own.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/debug_args.h"
#include "diag/debug_cmds_run.h"
#include "frontend/frontend_service.h"
#include "geometry/gte_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_diag.h"
#include "platform/text_buf.h"
#include "render_gl/gpu_gl_renderer.h"

namespace {

using ull = unsigned long long;

// A field that is absent: the value is only read.
constexpr int kUnset = -123456789;

}  // namespace

// The default of -2 lies just below the lowest legal value, so an absent field lands in the error
// branch while an explicit -1 still passes and clears the override. The snapshot is taken after
// the set, so the reply describes the state that follows the change.
DEBUG_HANDLER(ws_margin) {
  DebugArgs args(id, request);
  const int value = args.integer("value", -2);
  if (args.refused()) return;
  if (value < -1) return debug_server_send_error(id, "missing value (>=0 to force, -1 to clear)");
  gpu_ws_set_margin_override(value);
  GpuWsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}", id,
      ws_margin_override, ws.x_margin, ws.activation_margin, ws.scale_wide);
}

// There is no read-only form: both fields must be present and positive, which also keeps a zero
// denominator from reaching the setter. The reply echoes the accepted arguments and does not read
// the state back.
DEBUG_HANDLER(ws_aspect) {
  DebugArgs args(id, request);
  const int num = args.integer("num", -1);
  const int den = args.integer("den", -1);
  if (args.refused()) return;
  if (num <= 0 || den <= 0) return debug_server_send_error(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_display_aspect(num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

// An absent or negative "on" makes this a pure query. That guard also means the cast to unsigned
// never wraps a negative number into a huge one.
DEBUG_HANDLER(ws_nw) {
  DebugArgs args(id, request);
  const int on = args.integer("on", -1);
  if (args.refused()) return;
  if (on >= 0) psx_ws_set_native_wide(unsigned(on));
  GpuWsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                        psx_ws_get_native_wide(), ws.mode, ws.nw_extra);
}

// The reply reports what the setter returned, not the requested value.
DEBUG_HANDLER(ws_hud_mode) {
  DebugArgs args(id, request);
  const int tag = args.integer("tag_rects", -1);
  if (args.refused()) return;
  if (tag != 0 && tag != 1) return debug_server_send_error(id, "missing tag_rects (0|1)");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, gpu_ws_set_nw_hud_tag_rects(tag) ? 1 : 0);
}

// Negative margins are meaningful here, so absence is marked by kUnset and not by -1. The sign
// alone picks the reported mode: -1 gives whole-row, 0 gives off and 8 gives widen-cols.
DEBUG_HANDLER(ws_backdrop_margin) {
  DebugArgs args(id, request);
  const int m = args.integer("m", kUnset);
  if (args.refused()) return;
  if (m != kUnset) g_ws_bd_margin = m;
  const char* mode = g_ws_bd_margin < 0 ? "whole-row" : g_ws_bd_margin > 0 ? "widen-cols" : "off";
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, g_ws_bd_margin, mode);
}

DEBUG_HANDLER(ws_backdrop_stretch) {
  // Ties each request key to the global it tunes. The index into this table is also the index into
  // v, so the read loop and the write loop stay in step.
  struct Field {
    const char* key;
    int* global;
  } const fields[] = {{"on", &g_ws_bd_stretch_on},
                      {"pct", &g_ws_bd_stretch_pct},
                      {"thresh", &g_ws_bd_phase_thresh},
                      {"mode", &g_ws_bd_phase_mode}};
  DebugArgs args(id, request);
  int v[4];
  for (int i = 0; i < 4; ++i) v[i] = args.integer(fields[i].key, -1);
  if (args.refused()) return;
  // Writing starts only after all four fields have parsed, so a refused request changes nothing. A
  // negative or absent field keeps its old value: on=0 with pct=50 touches two globals and leaves
  // thresh and mode alone.
  for (int i = 0; i < 4; ++i)
    if (v[i] >= 0) *fields[i].global = v[i];
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,\"prims\":%d,"
      "\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\","
      "\"src_hi\":\"%08x\"}}",
      id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode, g_bdg_applied, g_bdg_prims,
      g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi);
}

DEBUG_HANDLER(ws_dbg_stretch) {
  DebugArgs args(id, request);
  const int mode = args.integer("mode", -1);
  const int pct = args.integer("pct", -1);
  // Zero is a legal value for these three fields, so presence is tested separately and not
  // inferred from the parsed number.
  const bool has_lo = args.has("lo"), has_hi = args.has("hi"), has_clut = args.has("clut");
  const u32 lo = args.hex("lo", 0), hi = args.hex("hi", 0), clut = args.hex("clut", 0);
  if (args.refused()) return;
  // Picking a debug mode, 0 included, also forces the stretch on and the phase mode to 1. This
  // overwrites whatever ws_backdrop_stretch last put in those two shared globals.
  if (mode >= 0) {
    g_dbg_mode = mode;
    g_ws_bd_stretch_on = 1;
    g_ws_bd_phase_mode = 1;
  }
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  // Keeps the low 29 bits, which drops the MIPS segment bits, so 0x80012340 and 0xA0012340 are
  // both stored as 0x00012340.
  if (has_lo) g_dbg_lo = lo & 0x1FFFFFFFu;
  if (has_hi) g_dbg_hi = hi & 0x1FFFFFFFu;
  if (has_clut) g_dbg_clut = clut & 0xFFFFu;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
      "\"matched\":%u,\"matched_tagged\":%u,\"applied\":%d}",
      id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi, g_dbg_clut & 0xFFFFu, g_dbg_match_n,
      g_dbg_match_tagged, g_bdg_applied);
}

// With kUnset as the default, zero and negative thresholds still reach the setter, and a request
// without "t" only reads the threshold and the depth statistics.
DEBUG_HANDLER(ws_far_threshold) {
  DebugArgs args(id, request);
  const int t = args.integer("t", kUnset);
  if (args.refused()) return;
  if (t != kUnset) gte_ws_set_far_threshold(t);
  int lo = 0, hi = 0;
  u32 n = 0, far = 0;
  gte_ws_get_sz_stats(&lo, &hi, &n, &far);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}", id,
      gte_ws_get_far_threshold(), lo, hi, n, far);
}

// Every accepted request writes the setting, so this cannot serve as a query: an empty one turns
// the expansion on at 16/9.
DEBUG_HANDLER(ws_dome) {
  DebugArgs args(id, request);
  const int on = args.integer("on", 1);
  const int num = args.integer("num", 16);
  const int den = args.integer("den", 9);
  if (args.refused()) return;
  gte_ws_set_dome_expand(on, num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

DEBUG_HANDLER(ws_dome_probe) {
  DebugArgs args(id, request);
  const int on = args.integer("on", -1);
  const int thr = args.integer("thr", -1);
  if (args.refused()) return;
  // The threshold is handed over only together with "on", as -1 if it was left out. A "thr" sent
  // alone has no effect.
  if (on >= 0) gte_dome_probe(on, thr);
  constexpr int kCallers = 48;
  u32 ra[kCallers], count[kCallers];
  s32 max_sz[kCallers];
  // The clamp keeps the count within the three local arrays, whatever the dump returns.
  const int n = std::clamp(gte_dome_probe_dump(ra, count, max_sz, kCallers), 0, kCallers);
  int order[kCallers];
  for (int i = 0; i < n; ++i) order[i] = i;
  // Sorts indices, not data, so the three parallel arrays stay aligned. Busiest callers come first
  // and ties keep dump order: counts 5, 9, 5 give the order 1, 0, 2.
  std::stable_sort(order, order + n, [&](int a, int b) { return count[a] > count[b]; });
  char buf[4096];
  platform::TextBuf t(buf, sizeof buf);
  t.add("{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
  // Stopping at 4016 leaves 80 bytes, enough for one entry of at most 56 characters plus the
  // closing brackets and terminator. The 48 callers fit well below that, so the check matters only
  // if kCallers grows.
  for (int i = 0; i < n && t.size() < 4016; ++i) {
    const int k = order[i];
    t.add("%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", i ? "," : "", ra[k], count[k], max_sz[k]);
  }
  t.add("]}");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(ws_census) {
  DebugArgs args(id, request);
  char action[16];
  // Switching is handled first and returns at once, ignoring start and end. Any other action text
  // falls through to the dump.
  if (args.text("action", action, 15) && (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
    // Only "on" and "off" get this far, so the second letter is enough to tell them apart.
    const int on = gpu_ws_census_set(action[1] == 'n');
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on ? 1 : 0,
                                 ull(gpu_ws_census_seq()));
  }
  const int start = args.integer("start", kUnset);
  const int end = args.integer("end", kUnset);
  if (args.refused()) return;
  if (start == kUnset || end == kUnset) return debug_server_send_error(id, "missing start/end (or action on|off)");
  char out[257];
  if (debug_read_file_name(id, request, "out", 255, "psx_census.csv", out) != 1) return;
  const u32 rows = gpu_ws_census_dump(u32(start), u32(end), out);
  // The all-ones count is reserved for a failed open, so zero rows is still reported as success.
  if (rows == 0xFFFFFFFFu) return debug_server_send_error(id, "census dump: cannot open file");
  char esc[1024];
  // A quote or backslash in the file name would otherwise break the JSON string.
  json_escape_string(esc, out);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%u,\"path\":\"%s\",\"seq\":%llu}", id, rows, esc,
                        ull(gpu_ws_census_seq()));
}

DEBUG_HANDLER(ws_aspect_cone_site) {
  DebugArgs args(id, request);
  // Testing for presence lets address 0 through as a real query.
  if (!args.has("address")) return debug_server_send_error(id, "missing address");
  const u32 address = args.hex("address", 0);
  if (args.refused()) return;
  WsAspectConeSiteDebug d{};
  // An unconfigured site is answered with an error, so it cannot be mistaken for a configured one
  // whose counters are all zero.
  if (!gpu_ws_get_aspect_cone_site_debug(address, &d))
    return debug_server_send_error(id, "aspect-cone site not configured");
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
      "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
      "\"queue_reject\":%llu}",
      id, address, ull(d.calls), ull(d.identity_43), ull(d.vanilla_keep), ull(d.visible_keep), ull(d.guard_keep),
      ull(d.hysteresis_keep), ull(d.outside_reject), ull(d.queue_reject));
}

DEBUG_HANDLER(ws_backdrop_ring) {
  (void)request;
  // The callback writes the JSON members into the buffer it is given, up to 65536 bytes, and
  // returns its result as an int.
  debug_send_members(id, 65536, [](char* buf, int size) { return int(psx_ws_backdrop_ring_json(buf, size_t(size))); });
}

DEBUG_HANDLER(ws_ui_groups) {
  (void)request;
  // Same route as the backdrop ring, with a buffer eight times as large.
  debug_send_members(id, 524288, [](char* buf, int size) { return int(psx_ws_ui_groups_json(buf, size_t(size))); });
}

DEBUG_HANDLER(qv7e_freshfix) {
  DebugArgs args(id, request);
  const int on = args.integer("on", -1);
  const int validate = args.integer("validate", 0);
  if (args.refused()) return;
  // The switch is applied before validation, so one request can change the setting and then check
  // under it.
  if (on >= 0) gpu_ws_qv7e_set_freshfix(on);
  // These starting values are what the reply carries when validation was not requested: a total of
  // 0 and a bad value of -1.
  int total = 0, bad = -1;
  if (validate > 0) total = gpu_ws_qv7e_validate(&bad);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%d,\"validate_total\":%d,\"validate_bad\":%d}", id,
      gpu_ws_qv7e_freshfix_get(), gpu_ws_qv7e_refill_cols(), total, bad);
}
