// Widescreen diagnostics. The census ring (48 MiB) and the backdrop ring are
// allocated by their first record, so a run that never records pays nothing;
// the census records only once the debug server has started.
#include "gpu/gpu_ws_diag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/memory.h"
#include "diag/device_trace.h"
#include "geometry/ws_ui_group.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "platform/file_util.h"
#include "platform/seq_ring.h"
#include "platform/text_buf.h"

// Gathers evidence about widescreen decisions for the debug tools without steering them, except
// for a filter that picks out primitives. Records enter two rings while the game draws, and a CSV
// dump or JSON text reads them back later, oldest first. The snapshot and the UI listing instead
// read the live state of the widescreen code when asked. The filter counts its matches as it runs,
// and a frame-end call publishes the totals, so readers see a whole frame.
u32 g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;
int ws_census_on = 0;  // on when the debug server starts
// Selects the test in ws_dbg_backdrop_filter; 0 matches nothing.
int g_dbg_mode = 0;
// The range holds physical addresses, both ends included. g_dbg_clut also serves as the texture
// page to match in mode 3.
u32 g_dbg_lo = 0, g_dbg_hi = 0, g_dbg_clut = 0;
u32 g_dbg_match_n = 0, g_dbg_match_tagged = 0;

namespace {

constexpr u32 kUnknownSource = 0xFFFFFFFFu;
// Frame stamps are shown as the record's signed ints.
int as_int(u32 v) { return static_cast<int>(v); }

}  // namespace

// ---- snapshot -------------------------------------------------------------------

void gpu_ws_get_debug(GpuWsDebugInfo* out) {
  if (!out) return;
  // Zeroed first and copied out whole at the end, so the caller's record is replaced in one step.
  GpuWsDebugInfo d{};
  d.scale_active = ws_xnum != ws_xden;
  d.native_43 = gpu_ws_present_native_43();
  // Scaling may be configured yet not in effect: a frame presented as native 4:3 clears this while
  // scale_active stays set.
  d.scale_wide = d.scale_active && !d.native_43;
  d.evidence = gpu_ws_gameplay_evidence();
  d.x_margin = psx_ws_x_margin();
  d.activation_margin = psx_ws_activation_margin();
  d.xnum = ws_xnum;
  d.xden = ws_xden;
  d.mode = ws_mode;
  d.nw_extra = ws_nw_extra();
  d.frame = s_frame_count;
  d.last_tag_stamp = as_int(ws_last_tag_stamp);
  d.last_3d_stamp = as_int(ws_last_3d_stamp);
  d.gte_prev_verts = as_int(ws_gte_prev_verts);
  d.sust_world3d_stamp = as_int(ws_sust_world3d_stamp);
  d.ovh_prev = as_int(ws_ovh_prev);
  d.sust_ovh_stamp = as_int(ws_sust_ovh_stamp);
  d.ui_squash = ws_auto_ui_squash;
  d.ui_dense = ws_auto_ui_dense;
  // 0xFFFF is the mark for no rank and is shown as -1.
  d.ui_rank = ws_ui_prepass_rank == 0xFFFF ? -1 : ws_ui_prepass_rank;
  d.ui_candidates = ws_auto_ui_candidate_count;
  d.ui_transforms = ws_auto_ui_transform_count;
  const WsAspectConeCounters c = gpu_ws_aspect_cone_counters();
  d.cone_calls = c.calls;
  d.cone_identity_43 = c.identity_43;
  d.cone_vanilla_keep = c.vanilla_keep;
  d.cone_visible_keep = c.visible_keep;
  d.cone_guard_keep = c.guard_keep;
  d.cone_hysteresis_keep = c.hysteresis_keep;
  d.cone_outside_reject = c.outside_reject;
  d.cone_queue_reject = c.queue_reject;
  std::copy(c.queue_highwater, c.queue_highwater + 3, d.queue_highwater);
  const WsAngleCounters a = gpu_ws_angle_counters();
  d.angle_calls = a.calls;
  d.angle_identity = a.identity_43;
  d.angle_max_vanilla = a.max_vanilla;
  d.angle_max_widened = a.max_widened;
  *out = d;
}

// ---- census ---------------------------------------------------------------------

namespace {

WsCensusRecord* s_census = nullptr;  // kWsCensusRecords, zeroed; null until the first record
// Counts records since the start or the last release, not those held. Its low bits pick the slot,
// so once the ring is full each new record replaces the oldest.
u64 ws_census_seq = 0;

s16 s16_of(int v) { return static_cast<s16>(v); }

}  // namespace

void ws_census_record(u32 opcode, const u32* cmd) {
  // Tested before the allocation, so a disabled census costs no memory.
  if (!ws_census_on) return;
  if (!s_census) {
    s_census = static_cast<WsCensusRecord*>(std::calloc(kWsCensusRecords, sizeof(WsCensusRecord)));
    if (!s_census) {
      // Switches the census off after a failed allocation, so it is not tried again for each
      // primitive.
      ws_census_on = 0;
      return;
    }
  }
  const GpuRegs& g = g_gpu;
  // Only polygons get a real horizontal range. For other commands xmin and xmax both stay at the
  // first vertex: a rectangle at x 40 records 40 and 40, whatever its width.
  int lo = vtx_x(cmd[1]), hi = lo;
  if (opcode <= 0x3F) gp0_poly_x_range(opcode, cmd, &lo, &hi);
  WsCensusRecord& r = s_census[ws_census_seq & (kWsCensusRecords - 1)];
  r.frame = static_cast<u32>(s_frame_count);
  r.src = g.gp0_cmd_source_addr;
  // These are scratchpad halfwords sampled as the command is recorded, so each row carries the
  // values of its own moment.
  r.cam_x = static_cast<s16>(psx_read_half(0x1F800176));
  r.cam_y = static_cast<s16>(psx_read_half(0x1F800186));
  r.x = s16_of(vtx_x(cmd[1]));
  r.y = s16_of(vtx_y(cmd[1]));
  r.xmin = s16_of(lo);
  r.xmax = s16_of(hi);
  r.base_x = s16_of(g.draw_area_left);
  r.opcode = static_cast<u8>(opcode);
  r.tagged = psx_ws_prim_is_tagged() ? 1 : 0;
  ++ws_census_seq;
}

// Turning the census off keeps the ring, so what was recorded can still be dumped.
int gpu_ws_census_set(int on) { return ws_census_on = on != 0; }
u64 gpu_ws_census_seq() { return ws_census_seq; }

// Puts back the unallocated state; the next record after switching on allocates a zeroed ring and
// counts from 0.
void gpu_ws_census_release_for_tests() {
  std::free(s_census);
  s_census = nullptr;
  ws_census_seq = 0;
  ws_census_on = 0;
}

// Returns the number of data rows written, 0 when nothing was ever recorded, or 0xFFFFFFFF on
// failure. Both frame bounds are included, and the header row is not counted.
u32 gpu_ws_census_dump(u32 frame_lo, u32 frame_hi, const char* name) {
  if (!s_census) return 0;
  // Only a bare name: the dump never leaves the diagnostics folder.
  if (!name || !platform::is_safe_file_name(name)) {
    std::fprintf(stderr, "korvalith: census dump refused: \"%s\" is not a bare file name\n", name ? name : "");
    return 0xFFFFFFFFu;
  }
  platform::ReplacementFile f;
  if (!platform::replacement_open(&f, name)) {
    std::fprintf(stderr, "korvalith: census dump: cannot open %s\n", name);
    return 0xFFFFFFFFu;
  }
  // Rows collect in this 64 KiB buffer to keep writes few. Being static it stays off the stack,
  // but two dumps must not run at once.
  static char chunk[1 << 16];
  size_t used = 0;
  bool ok = true;
  auto flush = [&] {
    // A failure sticks: once ok is false no further write is tried, and the row loop ends.
    ok = ok && platform::write_fully(f.fd, chunk, used);
    used = 0;
  };
  auto line = [&](const char* fmt, auto... args) {
    // snprintf returns the length it wanted, not what it stored, so room must be made first. A
    // census row is at most 80 characters, well within 160.
    if (sizeof chunk - used < 160) flush();
    const int n = std::snprintf(chunk + used, sizeof chunk - used, fmt, args...);
    if (n > 0) used += static_cast<size_t>(n);
  };
  line("%s", "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
  const u64 held = std::min<u64>(ws_census_seq, kWsCensusRecords);
  u32 lines = 0;
  // Begins at the oldest record still held: 0 until the ring fills, then the total less the
  // capacity.
  for (u64 seq = ws_census_seq - held; seq < ws_census_seq && ok; ++seq) {
    const WsCensusRecord& r = s_census[seq & (kWsCensusRecords - 1)];
    if (r.frame < frame_lo || r.frame > frame_hi) continue;
    line("%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src, r.cam_x, r.cam_y, r.x, r.y, r.xmin,
         r.xmax, r.base_x, static_cast<unsigned>(r.opcode), static_cast<unsigned>(r.tagged));
    ++lines;
  }
  // The last partial buffer goes out here, so ok is tested only afterwards. A failed dump is
  // abandoned, not committed.
  flush();
  if (!ok) {
    platform::replacement_abandon(&f);
    std::fprintf(stderr, "korvalith: census dump: writing %s failed\n", name);
    return 0xFFFFFFFFu;
  }
  if (!platform::replacement_commit(&f)) {
    std::fprintf(stderr, "korvalith: census dump: writing %s failed\n", name);
    return 0xFFFFFFFFu;
  }
  return lines;
}

// ---- backdrop ring --------------------------------------------------------------

namespace {

struct BackdropEvent {
  u32 frame, pc;
  s32 value, result;
  u32 base, dl;
  s32 kind, count, ext, cam, cnt;
};
// Eleven 4-byte fields with no padding.
static_assert(sizeof(BackdropEvent) == 44);
platform::SeqRing<BackdropEvent, 512> s_bd_ring;

// Sign-extends the low halfword, so 0xFFFF reads as -1. The ring keeps the full words, and only
// the JSON narrows them.
int low16(int v) { return static_cast<s16>(v & 0xFFFF); }

}  // namespace

void psx_ws_backdrop_ring_note(u32 pc, int kind, int count, int value, int result, int ext, int cam,
                               int cnt, u32 base, u32 dl) {
  BackdropEvent* e = s_bd_ring.push();
  *e = BackdropEvent{static_cast<u32>(s_frame_count), pc, value, result, base, dl, kind, count, ext, cam, cnt};
}

void gpu_ws_backdrop_ring_clear_for_tests() { s_bd_ring.clear(); }

// Writes members without the enclosing braces, which the caller has to supply.
size_t psx_ws_backdrop_ring_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  platform::TextBuf t(buf, size);
  const u64 seq = s_bd_ring.total();
  const u64 n = std::min<u64>(seq, 512);
  // n is the number of events held, written before the entries, so it can exceed the number listed
  // when the buffer is small.
  if (!t.add("\"seq\":%u,\"n\":%d,\"ents\":[", static_cast<u32>(seq), static_cast<int>(n))) return t.size();
  for (u64 s = seq - n; s < seq; ++s) {
    // An entry takes at most 178 characters, so stopping below 200 leaves room for the closing
    // bracket. A short buffer loses the newest events, since the oldest come first.
    if (size - t.size() < 200) break;
    BackdropEvent e{};
    s_bd_ring.get(s, &e);
    if (!t.add("%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,"
               "\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
               s == seq - n ? "" : ",", e.frame, e.pc, e.kind, e.count, low16(e.value), low16(e.result), e.ext,
               e.cam, e.cnt, e.base, e.dl))
      break;
  }
  t.add("]");
  return t.size();
}

// ---- UI groups JSON -------------------------------------------------------------

size_t psx_ws_ui_groups_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  platform::TextBuf t(buf, size);
  int disp_x = 0, disp_w = 0;
  // The split-screen viewport supplies its own base and width. Otherwise the base is 0 and a
  // display width of 0 is replaced by 320.
  if (!ws_local_viewport_layout(&disp_x, &disp_w, nullptr, nullptr)) {
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    disp_x = 0;
    disp_w = info.width ? info.width : 320;
  }
  // The same condition as scale_wide in the snapshot.
  const int active = ws_xnum != ws_xden && !gpu_ws_present_native_43();
  const u32* r = ws_ui_reject;
  if (!t.add("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
             "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u},"
             "\"n\":%u,",
             active, ws_auto_ui_squash, ws_auto_ui_dense, ws_ui_prepass_rank == 0xFFFF ? -1 : ws_ui_prepass_rank,
             disp_x, disp_w, kWsUiJoinGap, r[kWsUiRejOpcode], r[kWsUiRejNotAxis], r[kWsUiRejDegenerate],
             r[kWsUiRejTooBig], r[kWsUiRejCap], r[kWsUiRejRank], static_cast<u32>(ws_ui_prepass_count)))
    return t.size();
  if (!t.add("\"rank_dropped\":[")) return t.size();
  // Both loops in this function stop early to keep space for the text that follows, so a small
  // buffer shortens the lists, while n still gives the full item count.
  for (int i = 0; i < ws_ui_rankdrop_count && size - t.size() > 120; ++i) {
    const WsUiRankDrop& d = ws_ui_rankdrop[i];
    if (!t.add("%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "",
               static_cast<unsigned>(d.opcode), static_cast<unsigned>(d.rank), d.x, d.w, d.y, d.h))
      break;
  }
  if (!t.add("],\"items\":[")) return t.size();
  for (int i = 0; i < ws_ui_prepass_count && size - t.size() > 220; ++i) {
    const WsUiItem& it = ws_ui_prepass[i];
    const int cy = it.y + it.h / 2;
    // Bands are 24 pixels high and chosen by the item's vertical centre: y 100 with h 16 gives
    // centre 108 and band 4. Centres above the screen fall in band 0, and the number wraps after
    // 31.
    const u32 band = cy < 0 ? 0 : static_cast<u32>(cy / 24) & 0x1F;
    if (!t.add("%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
               "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
               i ? "," : "", static_cast<u32>(i), static_cast<unsigned>(it.opcode), it.key, it.index, it.x, it.w,
               it.y, it.h, band, it.opcode < 0x60 ? 1u : 2u, it.anchor, it.src))
      break;
  }
  t.add("]");
  return t.size();
}

// ---- debug backdrop filter ------------------------------------------------------

namespace {

// Running counts of the frame in progress; the g_ pair holds the last published frame.
u32 s_dbg_match_n = 0, s_dbg_match_tagged = 0;

}  // namespace

int ws_dbg_backdrop_filter() {
  const GpuRegs& g = g_gpu;
  const u32* c = g.gp0_cmd_buf;
  const u32 opcode = c[0] >> 24;
  const bool textured = (opcode >= 0x20 && opcode <= 0x3F && (c[0] & (1u << 26))) || (opcode >= 0x64 && opcode <= 0x67);
  // The tag is looked up only with widescreen on and a known source address. Otherwise the
  // primitive counts as untagged, so mode 5 then accepts every textured one.
  const bool tag_known = ws_mode != 0 && g.gp0_cmd_source_addr != kUnknownSource;
  const bool tagged = tag_known && psx_ws_prim_is_tagged();
  const u32 clut = c[2] >> 16, texpage = c[4] >> 16;
  bool match = false;
  switch (g_dbg_mode) {
    case 1: {
      // Drops the segment bits, so 0x80012340 compares as 0x00012340.
      const u32 src = g.gp0_cmd_source_addr & 0x1FFFFFFF;
      // Requires lo below hi, so the initial 0 and 0 range matches nothing.
      match = g_dbg_lo < g_dbg_hi && src >= g_dbg_lo && src <= g_dbg_hi;
      break;
    }
    case 2: match = textured && clut == (g_dbg_clut & 0xFFFF); break;
    // Compares only the low nine bits, so higher bits of either value do not matter.
    case 3: match = textured && (texpage & 0x1FF) == (g_dbg_clut & 0x1FF); break;
    case 4: match = tagged; break;
    case 5: match = textured && !tagged; break;
    case 6: match = textured; break;
    case 7: match = true; break;
    case 8: match = !textured; break;
    default: break;
  }
  if (!match) return 0;
  ++s_dbg_match_n;
  if (tagged) ++s_dbg_match_tagged;
  return 1;
}

// Needs one call per frame: it publishes the finished counts and restarts them. Without it the
// published pair would keep its old values while the running counts went on adding up across
// frames.
void psx_ws_dbg_gate_frame_snapshot() {
  g_dbg_match_n = s_dbg_match_n;
  g_dbg_match_tagged = s_dbg_match_tagged;
  s_dbg_match_n = s_dbg_match_tagged = 0;
}
