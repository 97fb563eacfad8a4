// Interpreter probes (see core/xprobe.h).
#include "core/xprobe.h"

#include <cstdlib>
#include <new>

#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "diag/crash_trace.h"
#include "diag/device_trace.h"
#include "platform/text_buf.h"

XprobeSummary* g_xsum = nullptr;
// Both sequence numbers count records written since the last reset and do not wrap at the ring
// size: the newest record sits at (seq - 1) modulo the ring length, and a sequence of 0 means an
// empty ring.
u64 g_xsum_seq = 0;
XprobeDetail* g_xdet = nullptr;
u64 g_xdet_seq = 0;
s32 g_xprobe_frame_trip = 0, g_xprobe_stk_kb = 0, g_xprobe_warmup = 0, g_xprobe_env_done = 0;
DirtyInsnLogRecord g_dirty_ram_insn_log = {};
u64 g_dirty_ram_insn_log_seq = 0;

namespace {

constexpr u32 kWatchCap = 32;
// Dropping the top three address bits makes the cached and uncached mirrors compare equal:
// 0x8001A954 and 0xA001A954 both become 0x0001A954.
constexpr u32 kPhysMask = 0x1FFFFFFF;
constexpr u32 kSite954 = 0x8001A954;
constexpr u32 kNoFrame = 0xFFFFFFFFu;
constexpr u32 kDetailContext = 24;
// One past the last entry of kOpNames, so detail_json prints "?" for it; dirty_ram_xprobe_json
// uses it to pick out the records made by the call probe.
constexpr u8 kOpRes = 6;

u32 s_xprobe_watch[kWatchCap];
u32 s_xprobe_watch_n = 0;
// Set once the watch list has a source, so the environment is read at most once and does not
// replace a list given through dirty_ram_xprobe_watch_set.
s32 s_xprobe_watch_env_done = 0;
s32 s_xprobe_tripped = 0;

u32 s_xf_frame = kNoFrame;
u64 s_xf_cyc_start = 0;
u32 s_xf_crossings = 0, s_xf_a954 = 0;
s32 s_xf_depth_max = 0;
u32 s_xf_stk_max_kb = 0;
// First time a nested depth was seen since the last reset; a new frame does not clear these two.
u32 s_xf_first_depth_frame = kNoFrame;
u64 s_xf_first_depth_cycle = 0;
u64 s_xf_first_det_seq = 0;  // first detail record of the current frame

const char* const kOpNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR"};

// A failed allocation leaves its pointer null and is tried again at the next watched call. Until
// both rings exist, calls are not counted at all.
bool rings_ready() {
  if (g_xsum == nullptr) g_xsum = new (std::nothrow) XprobeSummary[kXsumRecords]();
  if (g_xdet == nullptr) g_xdet = new (std::nothrow) XprobeDetail[kXdetRecords]();
  return g_xsum != nullptr && g_xdet != nullptr;
}

bool watched(u32 target) {
  const u32 phys = target & kPhysMask;
  for (u32 i = 0; i < s_xprobe_watch_n; ++i)
    if (s_xprobe_watch[i] == phys) return true;
  return false;
}

// Writes the running totals as one summary. A frame is closed by the first watched call of a later
// frame, so its cycle span reaches up to that call: opened at cycle 1000 in frame 10, with the
// next watched call at 5000 in frame 13, it reports 4000. Frames without watched calls get no
// summary.
void close_frame() {
  if (s_xf_frame == kNoFrame || g_xsum == nullptr) return;
  g_xsum[g_xsum_seq % kXsumRecords] =
      XprobeSummary{s_xf_frame, s_xf_crossings, s_xf_a954, s_xf_depth_max, s_xf_stk_max_kb,
                    psx_cycle_count - s_xf_cyc_start};
  ++g_xsum_seq;
}

// An unset or empty variable keeps the current value; text without a leading number reads as 0,
// which turns a threshold off.
s32 env_int(const char* name, s32 current) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v) ? static_cast<s32>(std::strtol(v, nullptr, 10)) : current;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal. "0x8001A954, 0x80046264" stores
// 0x0001A954 and 0x00046264. Parsing ends at the first text that is not a number, keeping the
// entries before it, or when all 32 places are taken.
void parse_watch(const char* text) {
  s_xprobe_watch_n = 0;
  const char* p = text;
  while (s_xprobe_watch_n < kWatchCap) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') ++p;
    if (*p == 0) break;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 0);
    if (end == p) break;
    s_xprobe_watch[s_xprobe_watch_n++] = static_cast<u32>(v) & kPhysMask;
    p = end;
  }
}

void detail_json(platform::TextBuf& t, const XprobeDetail& d, bool first, bool with_irq) {
  t.add_cut(
      "%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
      "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
      first ? "" : ",", d.frame, static_cast<unsigned long long>(d.cycle),
      d.op < 6 ? kOpNames[d.op] : "?", d.site, d.src, d.tgt, d.ds, d.sp, d.ra, d.depth,
      d.stack_kb);
  if (with_irq) t.add_cut(",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", d.istat, d.imask);
  t.add_cut("}");
}

// Writes one named member with a trailing comma and no enclosing braces. The history is a ring of
// 32 listed oldest first: with history_count 40, the first entry printed is (40 - 32 + 0) % 32 =
// slot 8.
void site_json(platform::TextBuf& t, const char* name, const SiteStats& s) {
  t.add_cut("  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[",
            name, s.max_per_frame, s.cur_frame, s.cur_count);
  const u64 n = s.history_count < 32 ? s.history_count : 32;
  for (u64 i = 0; i < n; ++i) {
    if (t.room() < 96) break;
    const SiteFrameCount& h = s.history[(s.history_count - n + i) % 32];
    t.add_cut("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", i ? "," : "", h.frame, h.count,
              static_cast<unsigned long long>(h.cycle));
  }
  t.add_cut("]},\n");
}

}  // namespace

void dirty_ram_xprobe_arm(s32 frame_trip, s32 stk_kb, s32 warmup) {
  g_xprobe_frame_trip = frame_trip;
  g_xprobe_stk_kb = stk_kb;
  g_xprobe_warmup = warmup;
  s_xprobe_tripped = 0;
}

void dirty_ram_xprobe_watch_set(const char* text) {
  s_xprobe_watch_env_done = 1;
  s_xprobe_watch_n = 0;
  if (text != nullptr) parse_watch(text);
}

// Returns the masked address, not the one the user typed; an index outside the list gives 0 and
// leaves pc alone.
int dirty_ram_xprobe_watch_get(int index, u32* pc) {
  if (index < 0 || static_cast<u32>(index) >= s_xprobe_watch_n) return 0;
  if (pc) *pc = s_xprobe_watch[index];
  return 1;
}

int dirty_ram_xprobe_watch_count() { return static_cast<int>(s_xprobe_watch_n); }

// Filters by the watch list, updates the running frame, appends a detail record, then tests the
// thresholds. That order puts the tripping call itself into the ring before the program halts.
void dirty_ram_xprobe_call_note(CPUState* ctx, u32 target, u32 source, u8 phase) {
  if (!s_xprobe_watch_env_done) {
    s_xprobe_watch_env_done = 1;
    const char* v = std::getenv("PSX_XPROBE_WATCH");
    if (v != nullptr && *v) parse_watch(v);
  }
  if (!watched(target) || !rings_ready()) return;
  const u32 frame = static_cast<u32>(s_frame_count);
  if (frame == s_xf_frame) {
    ++s_xf_crossings;
    if (target == kSite954) ++s_xf_a954;
    if (g_mixed_depth > s_xf_depth_max) s_xf_depth_max = g_mixed_depth;
    if (g_mixed_depth > 0 && s_xf_first_depth_frame == kNoFrame) {
      s_xf_first_depth_frame = frame;
      s_xf_first_depth_cycle = psx_cycle_count;
    }
  } else {
    close_frame();
    s_xf_frame = frame;
    s_xf_cyc_start = psx_cycle_count;
    s_xf_crossings = 1;
    s_xf_a954 = target == kSite954 ? 1 : 0;
    s_xf_depth_max = 0;
    s_xf_stk_max_kb = 0;
    s_xf_first_det_seq = g_xdet_seq;
    // The shared depth counter restarts with each newly seen frame, so depth_max covers this
    // frame's nesting alone.
    g_mixed_depth = 0;
  }
  const u32 stk_kb = static_cast<u32>(dirty_ram_host_stack_in_use() / 1024);
  if (stk_kb > s_xf_stk_max_kb) s_xf_stk_max_kb = stk_kb;
  const s32 depth = g_mixed_depth;
  // Before the call ds holds the first argument register (a0), after it the result register (v0);
  // site is 20 or 21 to tell the two apart. Registers 29 and 31 are sp and ra.
  g_xdet[g_xdet_seq % kXdetRecords] = XprobeDetail{
      frame,
      psx_cycle_count,
      source,
      target,
      phase ? ctx->gpr[2] : ctx->gpr[4],
      ctx->gpr[29],
      ctx->gpr[31],
      stk_kb,
      i_stat,
      i_mask,
      static_cast<u16>(depth < 0 ? 0 : depth > 0xFFFF ? 0xFFFF : depth),
      kOpRes,
      static_cast<u8>(20 + phase)};
  ++g_xdet_seq;
  // Read once, after the first recorded call. A variable that is set overrides values armed before
  // then, while a later dirty_ram_xprobe_arm overrides the variable.
  if (!g_xprobe_env_done) {
    g_xprobe_env_done = 1;
    g_xprobe_frame_trip = env_int("PSX_XPROBE_FRAME_TRIP", g_xprobe_frame_trip);
    g_xprobe_stk_kb = env_int("PSX_XPROBE_STK_KB", g_xprobe_stk_kb);
    g_xprobe_warmup = env_int("PSX_XPROBE_WARMUP", g_xprobe_warmup);
  }
  // The frame is widened to 64 bits so that a large unsigned number is not taken as negative
  // against the signed warm-up.
  if (s_xprobe_tripped || static_cast<s64>(frame) < g_xprobe_warmup) return;
  // Both limits are exclusive, and zero or less disables one: with frame_trip 100, the 101st
  // crossing in a frame trips.
  if ((g_xprobe_frame_trip > 0 && s_xf_crossings > static_cast<u32>(g_xprobe_frame_trip)) ||
      (g_xprobe_stk_kb > 0 && stk_kb > static_cast<u32>(g_xprobe_stk_kb))) {
    // Set before the halt because psx_fatal_halt does not return; it may go on serving the debug
    // server, whose probe JSON then shows the trip.
    s_xprobe_tripped = 1;
    psx_fatal_halt(
        "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over "
        "armed threshold \xE2\x80\x94 see xprobe rings)");
  }
}

int dirty_ram_xprobe_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  close_frame();
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add_cut(
      "{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n"
      "    \"first_depth_frame\": %u, \"first_depth_cycle\": %llu,\n"
      "    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
      s_xprobe_tripped, s_xf_frame, g_mixed_depth, s_xf_first_depth_frame,
      static_cast<unsigned long long>(s_xf_first_depth_cycle), g_xprobe_frame_trip,
      g_xprobe_stk_kb, g_xprobe_warmup);
  const u64 det_n = g_xdet_seq < kXdetRecords ? g_xdet_seq : kXdetRecords;
  // Oldest detail record still in the ring: after 20000 records it is 20000 - 16384 = 3616.
  const u64 det_first = g_xdet_seq - det_n;
  t.add_cut("    \"watched\": [");
  bool first = true;
  for (u64 s = det_first; g_xdet != nullptr && s < g_xdet_seq; ++s) {
    const XprobeDetail& d = g_xdet[s % kXdetRecords];
    if (d.op != kOpRes && !watched(d.tgt)) continue;
    // A detail record takes at most 224 characters, so with 240 left it fits whole and a full
    // buffer ends the list between records.
    if (t.room() < 240) break;
    detail_json(t, d, first, false);
    first = false;
  }
  t.add_cut("],\n    \"summary\": [");
  const u64 sum_n = g_xsum_seq < kXsumRecords ? g_xsum_seq : kXsumRecords;
  for (u64 i = 0; g_xsum != nullptr && i < sum_n; ++i) {
    if (t.room() < 160) break;
    const XprobeSummary& s = g_xsum[(g_xsum_seq - sum_n + i) % kXsumRecords];
    t.add_cut("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}",
              i ? "," : "", s.frame, s.crossings, s.a954, s.depth_max, s.stack_max_kb,
              static_cast<unsigned long long>(s.cycles));
  }
  t.add_cut("],\n    \"detail\": [");
  u64 from = g_xdet_seq > kDetailContext ? g_xdet_seq - kDetailContext : 0;
  // Starts 24 records before the current frame's first one, to show what led up to it. A first
  // record of 100 gives 76, which the next step raises if the ring has already overwritten it.
  if (s_xf_frame != kNoFrame && s_xf_first_det_seq < g_xdet_seq)
    from = s_xf_first_det_seq > kDetailContext ? s_xf_first_det_seq - kDetailContext : 0;
  if (from < det_first) from = det_first;
  for (u64 s = from; g_xdet != nullptr && s < g_xdet_seq; ++s) {
    if (t.room() < 240) break;
    detail_json(t, g_xdet[s % kXdetRecords], s == from, true);
  }
  t.add_cut("]\n  }");
  return static_cast<int>(t.size());
}

int dirty_ram_re954_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  site_json(t, "reentry_interp_8001A954", g_site_interp);
  site_json(t, "dispatch_8001A954", g_site_dd954);
  site_json(t, "dispatch_80046264", g_site_dd264);
  return static_cast<int>(t.size());
}

u32 dirty_ram_log_marker(u32 pc, u32 target, u8 code) {
  // While the log is frozen nothing is written, and the caller gets the nonzero freeze value in
  // place of a frame number.
  if (g_insn_log_frozen) return static_cast<u32>(g_insn_log_frozen);
  const u32 frame = static_cast<u32>(s_frame_count);
  g_dirty_ram_insn_log = DirtyInsnLogRecord{};
  g_dirty_ram_insn_log.seq = g_dirty_ram_insn_log_seq++;
  g_dirty_ram_insn_log.pc = pc;
  g_dirty_ram_insn_log.target = target;
  g_dirty_ram_insn_log.frame = frame;
  g_dirty_ram_insn_log.transferred = static_cast<u8>(code - 0x38);
  return frame;
}

void dirty_ram_xprobe_reset_for_tests() {
  s_xprobe_watch_n = 0;
  s_xprobe_watch_env_done = 0;
  s_xprobe_tripped = 0;
  g_xprobe_frame_trip = g_xprobe_stk_kb = g_xprobe_warmup = g_xprobe_env_done = 0;
  s_xf_frame = kNoFrame;
  s_xf_crossings = s_xf_a954 = s_xf_stk_max_kb = 0;
  s_xf_depth_max = 0;
  s_xf_first_depth_frame = kNoFrame;
  s_xf_first_depth_cycle = 0;
  s_xf_first_det_seq = 0;
  // The rings stay allocated; with the sequences at 0 their old contents are no longer listed.
  g_xsum_seq = g_xdet_seq = 0;
}
