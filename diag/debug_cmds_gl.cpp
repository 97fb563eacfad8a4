// Debug commands: the OpenGL renderer's coherence and present rings, the
// frontend's present ring, frame timing, GL VRAM read-backs and the
// renderer's switches. All on the emulation thread, which owns the context.
#include <SDL.h>

#include <cstdio>
#include <memory>
#include <new>

#include "diag/debug_args.h"
#include "diag/debug_cmds_media.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/present_rings.h"

namespace {

using ull = unsigned long long;

// Kinds count from 1, so the lookup shifts by one: kind 1 is "flush" and kind 4 reads names[3],
// "copy". Kind 0 and anything above 11 give "?". A new name needs the bound 11 raised with it.
const char* coh_kind_name(unsigned kind) {
  static const char* const names[] = {"flush", "fill", "copy_src", "copy", "draw",  "pack",
                                      "ensure", "present", "upload", "peek", "diff"};
  return kind >= 1 && kind <= 11 ? names[kind - 1] : "?";
}

// Unlike the coherence kinds, paths count from 0 and index the table directly, so 4 is the last
// valid value.
const char* pres_path_name(unsigned path) {
  static const char* const names[] = {"vram", "wide", "cpu", "blank", "interp"};
  return path <= 4 ? names[path] : "?";
}

const char* present_kind_name(unsigned kind) {
  static const char* const names[] = {"blank", "native43", "wide", "canonical"};
  return kind <= 3 ? names[kind] : "?";
}

// First sequence number of a window of n events out of total.
u64 window_start(u64 total, int n) { return total > u64(n) ? total - u64(n) : 0; }

}  // namespace

DEBUG_HANDLER(gl_coh_ring) {
  DebugArgs args(id, request);
  const int n = args.clamped("n", 200, 1, 8192);
  // The default of -1 switches the frame filter off, because the loop applies it only when the
  // value is 0 or more.
  const int frame_min = args.integer("frame_min", -1);
  if (args.refused()) return;
  const size_t size = size_t(n + 1) * 64;
  DebugReplyBuf out(size);
  if (!out.ok()) return debug_server_send_error(id, "alloc failed");
  const u64 total = gl_renderer_coh_total();
  out.add(0, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, ull(total));
  bool first = true;
  for (u64 seq = window_start(total, n); seq < total && size - out.used() >= 128; ++seq) {
    GlCohRecord r{};
    if (!gl_renderer_coh_get(seq, &r)) continue;
    // The filter works inside the window of the last n events and does not reach further back to
    // make up for skipped ones, so a high frame_min can return fewer than n events. The comparison
    // is done in 64 bits so that large unsigned frame numbers stay positive.
    if (frame_min >= 0 && s64{r.frame} < frame_min) continue;
    if (!out.add(8, "%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", ull(seq), r.frame, coh_kind_name(r.kind),
                 r.x1, r.y1, r.x2, r.y2))
      break;
    // Cleared only once an event has been written. Records skipped above therefore leave no stray
    // comma at the head of the list.
    first = false;
  }
  out.close("]}");
  out.send();
}

DEBUG_HANDLER(gl_present_ring) {
  DebugArgs args(id, request);
  const int n = args.clamped("n", 300, 1, 4096);
  if (args.refused()) return;
  DebugReplyBuf out(size_t(n) * 112 + 96);
  if (!out.ok()) return debug_server_send_error(id, "alloc failed");
  const size_t stop = size_t(n) * 112 - 64;
  const u64 total = gl_renderer_pres_total();
  out.add(0, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id, ull(total), SDL_GetTicks());
  bool first = true;
  // Runs from oldest to newest. With a total of 1000 and n at 300, it visits sequence numbers 700
  // to 999.
  for (u64 seq = window_start(total, n); seq < total && out.used() < stop; ++seq) {
    GlPresRecord r{};
    // A record that can't be fetched is left out without ending the dump. Entries carry their own
    // sequence number, so the client can see the gap.
    if (!gl_renderer_pres_get(seq, &r)) continue;
    if (!out.add(8, "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
                 first ? "" : ",", ull(seq), r.frame, pres_path_name(r.path), r.ms, r.sx, r.sy, r.sw, r.sh, r.vx,
                 r.vy, r.vw, r.vh, r.back[0], r.back[1], r.back[2], r.gl_error, r.src[0], r.src[1], r.src[2],
                 r.src_valid))
      break;
    first = false;
  }
  out.close("]}");
  out.send();
}

DEBUG_HANDLER(present_ring) {
  DebugArgs args(id, request);
  const int n = args.clamped("n", 300, 1, 4096);
  if (args.refused()) return;
  DebugReplyBuf out(size_t(n) * 112 + 96);
  if (!out.ok()) return debug_server_send_error(id, "alloc failed");
  // No entry is started within 128 bytes of the buffer size. For n = 300 the size is 33696 and the
  // stop is 33568. An entry that still doesn't fit makes add return false, which ends the list
  // early but leaves the JSON to be closed as usual.
  const size_t stop = size_t(n) * 112 - 32;
  const u64 total = present_ring_total();
  out.add(0, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, ull(total));
  bool first = true;
  for (u64 seq = window_start(total, n); seq < total && out.used() < stop; ++seq) {
    PresentRingEntry r{};
    if (!present_ring_get(seq, &r)) continue;
    // Presented width, display width, display height, then the flags.
    if (!out.add(8, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%d,%u,%u,%u]", first ? "" : ",", ull(seq), r.frame,
                 present_kind_name(r.kind), r.c, r.a, r.b, r.gameplay_gate, r.native_43, r.fallback, r.ui_age,
                 r.nw_extra, r.gte_vertices, r.overhead))
      break;
    first = false;
  }
  out.close("]}");
  out.send();
}

DEBUG_HANDLER(frame_perf) {
  (void)request;
  // The renderer keeps no GPU timing: its aggregate never holds samples,
  // so there is no sampled reply to give.
  GlPerfAggregate all{};
  gl_renderer_perf_aggregate(-1, &all);
  debug_server_send_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

DEBUG_HANDLER(gl_ws_ablate) {
  DebugArgs args(id, request);
  const int mode = args.integer("mode", -1);
  if (args.refused()) return;
  // A missing or negative mode skips the setter, which turns the command into a plain query. The
  // reply reads the mode back from the renderer instead of echoing the argument, so it shows the
  // value in force.
  if (mode >= 0) gl_renderer_set_ws_ablate(mode);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_renderer_get_ws_ablate());
}

DEBUG_HANDLER(gl_interp) {
  (void)request;
  // All outputs start at zero, so a value the renderer leaves unwritten is sent as 0 and not as
  // stack garbage.
  int enabled = 0, suspended = 0, history = 0;
  double host_hz = 0.0, target_hz = 0.0;
  u64 swaps = 0;
  gl_renderer_interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
      "\"swaps\":%llu}",
      id, enabled, suspended, history, host_hz, target_hz, ull(swaps));
}

DEBUG_HANDLER(gl_wide_fast) {
  DebugArgs args(id, request);
  const int on = args.integer("on", -1);
  if (args.refused()) return;
  // Three cases share one argument: negative or absent only reports, 0 turns the switch off, and
  // any positive number turns it on.
  if (on >= 0) gl_renderer_set_wide_fast(on != 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

DEBUG_HANDLER(gl_fbo_peek) {
  DebugArgs args(id, request);
  const int x = args.integer("x", 0);
  const int y = args.integer("y", 0);
  const int w = args.clamped("w", 8, 1, 128);
  const int h = args.clamped("h", 1, 1, 128);
  if (args.refused()) return;
  // At most 128 * 128 = 16384 words. The nothrow form turns a failed allocation into an error
  // reply instead of an exception.
  std::unique_ptr<u16[]> words(new (std::nothrow) u16[size_t(w) * size_t(h)]);
  if (!words) return debug_server_send_error(id, "alloc failed");
  // x and y are passed on as the client gave them, so the range check is left to the renderer. One
  // error text covers both a bad rectangle and an inactive pipeline.
  if (!gl_renderer_fbo_peek(x, y, w, h, words.get()))
    return debug_server_send_error(id, "GL pipeline inactive or rect out of range");
  int dirty = 0, pending[5] = {}, pack[5] = {};
  // Read after the peek, so the dirty flag and the counters describe the renderer as the read-back
  // left it.
  gl_renderer_diag(&dirty, pending, pack);
  // Four hex digits for each word, plus 512 bytes for the members before and after them. The full
  // 128 by 128 rectangle takes 65536 + 512.
  DebugReplyBuf out(size_t(w) * size_t(h) * 4 + 512);
  if (!out.ok()) return debug_server_send_error(id, "alloc failed");
  out.add(0,
          "{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
          "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
          id, x, y, w, h, dirty, pending[0], pending[1], pending[2], pending[3], pending[4], pack[0], pack[1],
          pack[2], pack[3], pack[4]);
  // There is no separator between words, so word i starts at character 4 * i of the string. The
  // zero padding is what keeps that offset fixed.
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) out.add(4, "%04x", words[i]);
  out.close("\"}");
  out.send();
}

DEBUG_HANDLER(gl_vram_diff) {
  (void)request;
  int count = 0, box[4] = {}, pos[16] = {};
  u32 values[8] = {};
  // The return value carries two things: 0 means no comparison took place, and otherwise it is the
  // number of samples plus one. So 1 means no samples and 4 means three.
  const int r = gl_renderer_vram_diff(&count, box, pos, values);
  if (r == 0) return debug_server_send_error(id, "GL pipeline inactive");
  int dirty = 0;
  gl_renderer_diag(&dirty, nullptr, nullptr);
  // The longest sample, with its comma and two 11-character coordinates, takes 44 bytes, so eight
  // fit at 48 each. This matters because sp advances by what snprintf reports, which would
  // overshoot the buffer if a sample were cut off.
  char samples[8 * 48 + 4];
  size_t sp = 0;
  samples[sp++] = '[';
  // The bound of 8 matches values[8] and pos[16]. Each value packs two pixels, low half first:
  // 0x12345678 prints as "0x5678" and then "0x1234", in the fbo, cpu order that the reply's key
  // names.
  for (int i = 0; i < r - 1 && i < 8; ++i)
    sp += size_t(std::snprintf(samples + sp, sizeof samples - sp, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "",
                               pos[2 * i], pos[2 * i + 1], values[i] & 0xFFFFu, values[i] >> 16));
  samples[sp++] = ']';
  samples[sp] = 0;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"mismatches\":%d,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":%s}",
      id, count, box[0], box[1], box[2], box[3], dirty, samples);
}
