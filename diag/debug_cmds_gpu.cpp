// Debug commands: the GPU's display, drawing and widescreen state, the
// precise-geometry switches and counters, the scanline filter, guest memory
// as words, VRAM as pixels, the kernel-body verification and the GTE
// registers and trace rings.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_run.h"
#include "frontend/frontend_service.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_diag.h"
#include "platform/text_buf.h"

namespace {

using ull = unsigned long long;


// The reply of a GTE ring dump: head members, then the producer's entries.
template <typename Dump>
void send_gte_dump(int id, size_t size, const char* head, const char* mid, const char* list_key, Dump dump) {
  // Sized by the caller, up to 512 * 720 + 256 = 368896 bytes for the largest dump here, so it
  // lives on the heap.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_send_error(id, "oom");
  // Makes the buffer an empty string up front, so a producer that writes nothing yields an empty
  // list.
  buf[0] = 0;
  int n = dump(buf.get(), size);
  // A negative result is reported as zero entries emitted. Whatever text the producer left in the
  // buffer still goes into the list.
  if (n < 0) n = 0;
  // Forces an end to the text in case the producer filled the buffer to its last byte, since the
  // %s below reads up to a terminator.
  buf[size - 1] = 0;
  // head and mid are pasted in as raw JSON members. Each must be empty or end with its own comma,
  // and the producer's text must already be comma-separated entries.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s\"emitted\":%d,%s\"%s\":[%s]}", id, head, n, mid, list_key,
                        buf.get());
}

}  // namespace

DEBUG_HANDLER(gpu_state) {
  (void)request;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  int x1 = 0, x2 = 0, y1 = 0, y2 = 0, hres1 = 0, hres2 = 0;
  gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
  const u32 gpustat = gpu_read_gpustat();
  u64 nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  GpuDrawAreaInfo area{};
  gpu_get_draw_area(&area);
  int split = 0, left_age = 0, right_age = 0;
  gpu_vertical_split_debug(&split, &left_age, &right_age);
  GpuWsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  char wsbuf[2048];
  // Keys and arguments are matched by position alone, and their names often differ: "configured"
  // prints scale_active, "active" prints scale_wide and "game_mode" prints evidence. A new key
  // needs its argument at the same place in the list, with counters of 64 bits passed through ull
  // for %llu.
  std::snprintf(
      wsbuf, sizeof wsbuf,
      "{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
      "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%llu,"
      "\"last_tag_frame\":%d,\"last_3d_frame\":%d,\"gte_verts\":%d,\"last_world3d_frame\":%d,\"ovh_prims\":%d,"
      "\"last_ovh_frame\":%d,\"auto_ui\":{\"configured\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,"
      "\"transforms\":%llu},\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
      "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
      "\"queue_reject\":%llu,\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{\"calls\":%llu,"
      "\"identity_43\":%llu,\"max_vanilla\":%d,\"max_widened\":%d}}",
      ws.scale_active, ws.scale_wide, ws.evidence, ws.native_43, ws.x_margin, ws.activation_margin, ws.xnum, ws.xden,
      ws.mode, ws.nw_extra, ull(ws.frame), ws.last_tag_stamp, ws.last_3d_stamp, ws.gte_prev_verts,
      ws.sust_world3d_stamp, ws.ovh_prev, ws.sust_ovh_stamp, ws.ui_squash, ws.ui_dense, ws.ui_rank,
      ull(ws.ui_candidates), ull(ws.ui_transforms), ull(ws.cone_calls), ull(ws.cone_identity_43),
      ull(ws.cone_vanilla_keep), ull(ws.cone_visible_keep), ull(ws.cone_guard_keep), ull(ws.cone_hysteresis_keep),
      ull(ws.cone_outside_reject), ull(ws.cone_queue_reject), ws.queue_highwater[0], ws.queue_highwater[1],
      ws.queue_highwater[2], ull(ws.angle_calls), ull(ws.angle_identity), ws.angle_max_vanilla, ws.angle_max_widened);
  // wsbuf goes in unquoted as the value of "ws", so it has to be a complete JSON object by itself.
  // "depth" is derived from the depth24 flag as 24 or 15, and the raw flag follows it.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
      "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%d,%d],\"v_display\":[%d,%d],\"hres1\":%d,"
      "\"hres2\":%d,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,"
      "\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],"
      "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},\"ws\":%s}",
      id, d.vram_x, d.vram_y, d.width, d.height, d.v_offset, d.depth24 ? 24 : 15, d.depth24, d.disabled, x1, x2, y1, y2,
      hres1, hres2, gpustat, ull(gpu_get_gp0_count()), ull(nop), ull(fill), ull(draw), ull(env), ull(copy), area.left,
      area.top, area.right, area.bottom, area.offset_x, area.offset_y, split, left_age, right_age, wsbuf);
}

DEBUG_HANDLER(geom_correction) {
  (void)request;
  u32 lookups = 0, hits = 0, miss_unrecorded = 0, miss_ambiguous = 0;
  // These counters belong to the GTE side. PGXP keeps its own, fetched further down, so the reply
  // has two members called "lookups": the outer one from here and the one inside "pgxp".
  gte_geometry_correction_stats(&lookups, &hits, &miss_unrecorded, &miss_ambiguous);
  u64 attempts = 0, armed = 0, no_correction = 0, no_source = 0, no_depth = 0;
  gpu_texture_correction_stats(&attempts, &armed, &no_correction, &no_source, &no_depth);
  PgxpStats p{};
  pgxp_get_stats(&p);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"geometry_vertex_hits\":%u,\"perspective_triangles\":%d,"
      "\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,\"no_source\":%llu,\"no_depth\":%llu},"
      "\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,"
      "\"tolerance\":%.3f,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,"
      "\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"w_valid\":%llu,\"produced\":%llu,"
      "\"swc2_stores\":%llu}}",
      id, gte_geometry_correction_enabled(), gte_geometry_correction_hits(), gpu_texture_correction_hits(),
      ull(attempts), ull(armed), ull(no_correction), ull(no_source), ull(no_depth), lookups, miss_unrecorded,
      miss_ambiguous, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), ull(p.lookups), ull(p.dataflow_hit),
      ull(p.fallback_hit), ull(p.native), ull(p.value_mismatch), ull(p.trunc_reject), ull(p.tolerance_reject),
      ull(p.w_valid), ull(p.produced), ull(p.swc2_stores));
}

DEBUG_HANDLER(pgxp) {
  DebugArgs args(id, request);
  // For the three switches -1 stands for "not given", so a client can change one and leave the
  // others as they are.
  const int geometry = args.integer("geometry", -1);
  const int texture = args.integer("texture", -1);
  const int cpu_mode = args.integer("cpu_mode", -1);
  // The reader refuses "-inf" and "-nan", which would print as no JSON number.
  const bool has_tolerance = args.has("tolerance");
  // Tolerance has no spare value to mean "not given", which is why its presence is tested
  // separately. The 0 passed here as a default is never applied.
  const float tolerance = args.real("tolerance", 0);
  // The setters all come after this check, so a request with one bad argument changes nothing,
  // even if its other arguments were good.
  if (args.refused()) return;
  // Geometry is set first and texture correction after it, once. With geometry=1 and texture=0,
  // geometry goes on and texture goes off. With geometry=1 alone, the texture setting in force is
  // applied again.
  if (geometry >= 0) {
    gte_geometry_correction_set(geometry != 0);
    // Re-applying texture correction makes PGXP follow the new geometry
    // setting.
    gpu_texture_correction_set(texture >= 0 ? texture != 0 : gpu_texture_correction_enabled());
  } else if (texture >= 0) {
    gpu_texture_correction_set(texture != 0);
  }
  if (cpu_mode >= 0) pgxp_set_cpu_mode(cpu_mode != 0);
  if (has_tolerance) pgxp_set_tolerance(tolerance);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%d,"
      "\"active\":%d}",
      id, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_test_suppress_depth(), pgxp_test_active());
}

DEBUG_HANDLER(scanline) {
  DebugArgs args(id, request);
  const int on = args.integer("on", -1);
  const int pct = args.integer("pct", -1);
  if (args.refused()) return;
  float strength = 0;
  // The setter takes the switch and the strength together, so both current values are fetched
  // first. Whichever one the client omits is handed back unchanged.
  const int cur = psx_video_get_scanlines(&strength);
  // A percentage outside 0 to 100 is ignored rather than refused, and the old strength stays. 35
  // becomes 0.35.
  if (pct >= 0 && pct <= 100) strength = float(pct) / 100.0f;
  psx_video_set_scanlines(on < 0 ? cur : on != 0, strength);
  float now = 0;
  const int lines = psx_video_get_scanlines(&now);
  // Adding 0.5 before the floor rounds to the nearest percent. A strength of 0.29 held as a float
  // is slightly below 0.29, so plain truncation would report 28.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, lines,
                        int(std::floor(double(now) * 100.0 + 0.5)));
}

DEBUG_HANDLER(kernel_bless) {
  (void)request;
  KernelBlessStats s{};
  psx_kernel_bless_stats(&s);
  // Several keys are named differently from the fields behind them: "entries" is body_count,
  // "mismatch" is refused and "verifies" is verifications.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
      "\"verifies\":%llu,\"invalidations\":%llu}",
      id, ull(s.body_count), ull(s.verified), ull(s.refused), ull(s.native_hits), ull(s.verifications),
      ull(s.invalidations));
}

DEBUG_HANDLER(mem_words) {
  DebugArgs args(id, request);
  // Checked apart from the value because 0 is itself an address a client may ask for, so a default
  // could not signal that the argument is absent.
  if (!args.has("addr")) return debug_server_send_error(id, "missing addr");
  const u32 addr = args.hex("addr", 0);
  const int count = args.clamped("count", 16, 1, 256);
  if (args.refused()) return;
  u32 words[256];
  // The address is computed in unsigned arithmetic and wraps at the top of the range: starting
  // from 0xFFFFFFFC, the second word is read from address 0. The start is not aligned here.
  for (int i = 0; i < count; ++i) words[i] = psx_read_word(addr + 4u * u32(i));
  // 13 bytes a word hold a quoted "0x" number of eight digits (12 characters) and a comma. The
  // extra 32 are for the brackets and the terminator.
  char list[256 * 13 + 32];
  size_t pos = 0;
  append_word_array(list, sizeof list, &pos, words, unsigned(count));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":%s}", id, addr, list);
}

DEBUG_HANDLER(vram_peek) {
  DebugArgs args(id, request);
  const int x = args.integer("x", 0);
  const int y = args.integer("y", 0);
  const int w = args.clamped("w", 8, 1, 128);
  const int h = args.clamped("h", 1, 1, 128);
  if (args.refused()) return;
  // Four digits for each pixel and one terminator, which is 65537 bytes for the largest rectangle.
  const size_t size = size_t(w) * size_t(h) * 4 + 1;
  std::unique_ptr<char[]> hex(new (std::nothrow) char[size]);
  if (!hex) return debug_server_send_error(id, "alloc failed");
  size_t pos = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // Coordinates outside VRAM (negative ones too) read 0.
      const s64 px = s64(x) + i, py = s64(y) + j;
      // Only negative coordinates are caught here, and ones that are too large go on to
      // gpu_vram_peek. The sums are made in 64 bits so that an x of 2147483647 plus 1 does not
      // overflow an int.
      const u16 v = px < 0 || py < 0 ? 0 : gpu_vram_peek(unsigned(px), unsigned(py));
      // The size of 5 covers four digits and a terminator. The next pixel overwrites that
      // terminator, and the last one lands on the final byte of the buffer.
      std::snprintf(&hex[pos], 5, "%04x", v);
      pos += 4;
    }
  hex[pos] = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, x, y, w, h,
                        hex.get());
}

DEBUG_HANDLER(synth_recurse) {
  (void)id;
  (void)request;
}

DEBUG_HANDLER(gte_state) {
  (void)request;
  if (!s_cpu) return debug_server_send_error(id, "no cpu");
  // 32 registers at 13 bytes each make 416, which leaves 32 bytes for brackets and terminator.
  char ctrl[448], data[448];
  size_t pc = 0, pd = 0;
  append_word_array(ctrl, sizeof ctrl, &pc, s_cpu->gte_ctrl, 32);
  append_word_array(data, sizeof data, &pd, s_cpu->gte_data, 32);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":%s,\"gte_data\":%s}", id,
                        ull(gte_get_exec_count()), ctrl, data);
}

DEBUG_HANDLER(gte_ring_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 512);
  const int newest = args.integer("newest", 1);
  if (args.refused()) return;
  char head[64];
  // A fragment for send_gte_dump, so it ends with the comma that separates it from "emitted".
  std::snprintf(head, sizeof head, "\"total\":%llu,", ull(gte_rtp_ring_total()));
  // Allows 720 bytes an entry, or 46336 bytes for the default count of 64. The lambda may capture
  // locals by reference because send_gte_dump runs it before returning.
  send_gte_dump(id, size_t(count) * 720 + 256, head, "", "entries",
                [&](char* b, size_t n) { return gte_rtp_ring_dump_json(b, n, count, newest != 0); });
}

DEBUG_HANDLER(gte_intpl_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 512);
  const int newest = args.integer("newest", 1);
  const int offset = args.integer("offset", 0);
  if (args.refused()) return;
  char head[64], mid[32];
  std::snprintf(head, sizeof head, "\"total\":%llu,", ull(gte_intpl_ring_total()));
  std::snprintf(mid, sizeof mid, "\"offset\":%d,", offset < 0 ? 0 : offset);
  // Entries of this ring are given 420 bytes instead of 720, so the default count needs 27136
  // bytes.
  send_gte_dump(id, size_t(count) * 420 + 256, head, mid, "entries",
                [&](char* b, size_t n) { return gte_intpl_ring_dump_json(b, n, count, newest != 0); });
}

DEBUG_HANDLER(gte_frame_stats) {
  DebugArgs args(id, request);
  const int frames = args.clamped("frames", 120, 1, 512);
  if (args.refused()) return;
  // Neither fragment is needed here, so both are empty and the list goes out as "frames". The
  // default of 120 frames gets 120 * 96 + 256 = 11776 bytes.
  send_gte_dump(id, size_t(frames) * 96 + 256, "", "", "frames",
                [&](char* b, size_t n) { return gte_fstat_dump_json(b, n, frames); });
}

DEBUG_HANDLER(gte_latch_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 256);
  if (args.refused()) return;
  char head[64];
  // The total has its own key here, "latch_total", where the other two ring dumps use "total".
  std::snprintf(head, sizeof head, "\"latch_total\":%llu,", ull(gte_latch_total()));
  send_gte_dump(id, size_t(count) * 720 + 256, head, "", "entries",
                [&](char* b, size_t n) { return gte_latch_dump_json(b, n, count); });
}
