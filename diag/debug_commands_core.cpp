// Debug commands of the first table rows: the phase sampler and its
// profile, accelerator switches and statistics that other modules own,
// status snapshots, the guest registers and guest memory.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>
#include <thread>

#include "config/game_options.h"
#include "core/data_shards.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/vsync_query.h"
#include "core/xprobe.h"
#include "diag/crash_support_rings.h"
#include "diag/debug_args.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_server_steps.h"
#include "diag/latency_ring.h"
#include "diag/trace_commands.h"
#include "disc/cdrom.h"
#include "gpu/gpu_vk_renderer.h"
#include "mods/text_xlate.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "render_gl/vblank_diag.h"


namespace {

using ull = unsigned long long;

// ---- phase sampler (its own thread; the emulation thread only reads)
constexpr int kBuckets = 64;
// A power of two, so the slot sequence in hot_count() stays continuous even when the 32-bit hash
// plus the probe number wraps.
constexpr u32 kHotSlots = 4096;

// One second of samples. `sec` tells which second the counts belong to, since the ring reuses a
// bucket after 64 seconds. `exc` is counted on top of the phase, so it overlaps the other fields,
// and a sample with no listed phase appears in `total` alone.
struct PhaseBucket {
  u64 sec;
  u32 total, interp, native, stat, gpu, exc;
};
PhaseBucket s_phase[kBuckets];
// These run on from the start of the sampler and do not depend on the window a request asks for.
u64 s_phase_samples_all = 0, s_phase_interp_all = 0;

// A hash table with open addressing, in which address 0 marks a free slot. `total` also includes
// samples that found no slot and samples whose address was 0, so the counts in `cnt` can add up to
// less.
struct HotTable {
  u32 addr[kHotSlots];
  u64 cnt[kHotSlots];
  u64 drops;
  u64 total;
};
HotTable s_phot_native, s_phot_static;

void hot_count(HotTable& t, u32 a) {
  if (a == 0) return;
  // The shift drops the two low bits, and the multiplication spreads neighbouring code addresses
  // over the table. At most 16 slots in a row are tried. Entries are not evicted, so an address
  // that finds all 16 taken adds to `drops` each time it is sampled.
  const u32 h = (a >> 2) * 0x9E3779B1u;
  for (u32 k = 0; k < 16; ++k) {
    const u32 slot = (h + k) % kHotSlots;
    if (t.addr[slot] == a) {
      ++t.cnt[slot];
      return;
    }
    if (t.addr[slot] == 0) {
      t.addr[slot] = a;
      t.cnt[slot] = 1;
      return;
    }
  }
  ++t.drops;
}

void phase_sampler_main() {
  pthread_setname_np(pthread_self(), "psx-dbg-phase");
  for (;;) {
    platform::sleep_ms(1);
    const u64 s = platform::mono_ms() / 1000;
    PhaseBucket& b = s_phase[s % kBuckets];
    // The bucket still holds a second at least 64 seconds back, or nothing yet, so it is cleared
    // before the first sample of the new second is counted.
    if (b.sec != s) b = PhaseBucket{s, 0, 0, 0, 0, 0, 0};
    ++b.total;
    ++s_phase_samples_all;
    switch (psx_exec_phase()) {
      case 1:
        ++b.interp;
        ++s_phase_interp_all;
        break;
      case 2:
        ++b.native;
        ++s_phot_native.total;
        hot_count(s_phot_native, overlay_loader_get_inprogress());
        break;
      case 3:
        ++b.stat;
        ++s_phot_static.total;
        hot_count(s_phot_static, g_psx_last_fn_entry);
        break;
      case 4:
        ++b.gpu;
        break;
      // Any other phase value counts in the bucket's total only; phase_profile reports the
      // difference as "other".
      default:
        break;
    }
    if (psx_get_in_exception()) ++b.exc;
  }
}

double share(u64 n, u64 total) { return total ? double(n) / double(total) : 0.0; }

// Replies that splice a field list or object that another module writes.
template <typename Fill>
void send_spliced(int id, const char* format, size_t size, Fill fill) {
  // `fill` gets the buffer and its size and returns a negative number on failure. `format` has to
  // take the id as %d and then the text as %s, in that order.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_send_error(id, "alloc failed");
  buf[0] = 0;
  const int n = fill(buf.get(), int(size));
  // A failed fill may have left half a text behind, so it is thrown away. The last byte is then
  // set to NUL in case the text filled the buffer to its end.
  if (n < 0) buf[0] = 0;
  buf[size - 1] = 0;
  debug_server_send_fmt(format, id, buf.get());
}

}  // namespace

// Counts the way the sampler does, the total first and then the table, so that shares and drops
// come out the same.
void debug_phase_hot_count_for_tests(bool static_table, u32 address) {
  HotTable& t = static_table ? s_phot_static : s_phot_native;
  ++t.total;
  hot_count(t, address);
}

void debug_phase_hot_reset_for_tests() {
  s_phot_static = HotTable{};
  s_phot_native = HotTable{};
}

// Calls after the first do nothing, because the exchange lets only one caller start the thread. It
// is detached and its loop has no exit, so it runs as long as the process does.
void phase_sampler_start() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    std::thread(phase_sampler_main).detach();
  } catch (...) {
    // The thread could not be created; clearing the flag lets a later call try again.
    started = false;
  }
}

// Sums the last `window` complete seconds. The loop starts at k = 1 because the current second is
// still being filled, and the limit of 62 keeps the window inside the ring of 64 buckets.
DEBUG_HANDLER(phase_profile) {
  DebugArgs args(id, request);
  const int w = args.clamped("window", 10, 1, 62);
  if (args.refused()) return;
  const u64 now = platform::mono_ms() / 1000;
  u64 total = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
  for (int k = 1; k <= w; ++k) {
    // Shortly after the clock's start there are fewer seconds than the window asks for, and now -
    // k would wrap.
    if (now < u64(k)) break;
    const u64 s = now - u64(k);
    const PhaseBucket b = s_phase[s % kBuckets];
    // No sample was taken in that second, so the bucket still carries an older label and its
    // counts do not belong to the window.
    if (b.sec != s) continue;
    total += b.total, interp += b.interp, native += b.native;
    stat += b.stat, gpu += b.gpu, exc += b.exc;
  }
  const u64 known = interp + native + stat + gpu;
  // With 1000 samples, of which 200 interp, 500 native, 100 static and 50 gpu, 150 are left as
  // other, a share of 0.1500. The exception count is not subtracted, since those samples are
  // already in one of the phases.
  const u64 other = total > known ? total - known : 0;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
      "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,"
      "\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,"
      "\"exc_samples\":%u,\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
      id, w, unsigned(total), unsigned(interp), share(interp, total), unsigned(native),
      share(native, total), unsigned(stat), share(stat, total), unsigned(gpu), share(gpu, total),
      unsigned(other), share(other, total), unsigned(exc), share(exc, total),
      ull(s_phase_samples_all), ull(s_phase_interp_all));
}

// Builds the list of the most sampled addresses in one pass over the table, by insertion into an
// array sorted by falling count. With top = 2 and the counts 5, 9 and 7 in slot order, the array
// goes from 5 to 9, 5 and then to 9, 7.
DEBUG_HANDLER(phase_hot) {
  DebugArgs args(id, request);
  const int top = args.clamped("top", 20, 1, 64);
  char set[16] = "native";
  args.text("set", set, 15);
  if (args.refused()) return;
  // Only the first letter decides: any text that starts with a small s selects the static table,
  // everything else the native one.
  const bool is_static = set[0] == 's';
  const HotTable& t = is_static ? s_phot_static : s_phot_native;
  // 64 entries match the upper limit of `top`; raising one needs the other raised too.
  u32 addr[64];
  u64 cnt[64];
  int kept = 0;
  for (u32 slot = 0; slot < kHotSlots; ++slot) {
    const u32 a = t.addr[slot];
    const u64 c = t.cnt[slot];
    if (a == 0) continue;
    // Once the list is full, an address has to beat the last entry to get in; on a tie the one
    // from the earlier slot stays.
    if (kept == top && c <= cnt[kept - 1]) continue;
    int at = kept < top ? kept : top - 1;
    while (at > 0 && cnt[at - 1] < c) {
      if (at < top) addr[at] = addr[at - 1], cnt[at] = cnt[at - 1];
      --at;
    }
    addr[at] = a;
    cnt[at] = c;
    if (kept < top) ++kept;
  }
  char buf[4096];
  int n = std::snprintf(buf, sizeof buf,
                        "{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,"
                        "\"hash_drops\":%llu,\"top\":[",
                        id, is_static ? "static" : "native", ull(t.total), ull(t.drops));
  // A row takes at most 68 characters, so one that starts below 4000 still leaves room for the
  // closing brackets in the 4096 bytes.
  for (int i = 0; i < kept && n < 4000; ++i) {
    n += std::snprintf(buf + n, sizeof buf - size_t(n), "%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}",
                       i ? "," : "", addr[i], ull(cnt[i]), share(cnt[i], t.total));
  }
  std::snprintf(buf + n, sizeof buf - size_t(n), "]}");
  debug_server_send_line(buf);
}

namespace {

// 0/1 switch fields; any other integer (the default -1 too) leaves the
// setting. Every field is read before any is applied.
struct Switches {
  // Three places, filled in the order of the key list, so read_switches() must not be given more
  // than three keys.
  int v[3] = {-1, -1, -1};
};

bool read_switches(int id, const char* request, std::initializer_list<const char*> keys, Switches* out) {
  DebugArgs args(id, request);
  int i = 0;
  for (const char* key : keys) out->v[i++] = args.integer(key, -1);
  return !args.refused();
}

template <typename Set>
void apply_switch(int v, Set set) {
  if (v == 0 || v == 1) set(v);
}

}  // namespace

// The switch is applied before the statistics are read, so the reply already shows the new
// setting. Without "enable" the command is a plain query; the other switch commands work the same
// way.
DEBUG_HANDLER(data_shards) {
  Switches sw;
  if (!read_switches(id, request, {"enable"}, &sw)) return;
  apply_switch(sw.v[0], ds_set_enabled);
  send_spliced(id, "{\"id\":%d,\"ok\":true,%s}", 1024, ds_stats_json);
}

DEBUG_HANDLER(vsync_query_hle) {
  Switches sw;
  if (!read_switches(id, request, {"enable", "horizon", "extra"}, &sw)) return;
  apply_switch(sw.v[0], psx_vsync_query_hle_set_enabled);
  apply_switch(sw.v[1], psx_vsync_query_hle_set_horizon_enabled);
  apply_switch(sw.v[2], psx_vsync_query_hle_set_extra_horizon_enabled);
  send_spliced(id, "{\"id\":%d,\"ok\":true,%s}", 512, psx_vsync_query_hle_stats_json);
}

DEBUG_HANDLER(warm_cd_route) {
  Switches sw;
  if (!read_switches(id, request, {"enable"}, &sw)) return;
  apply_switch(sw.v[0], cdrom_warm_route_set_enabled);
  send_spliced(id, "{\"id\":%d,\"ok\":true,%s}\n", 512, cdrom_warm_route_stats_json);
}

DEBUG_HANDLER(idle_skip) {
  Switches sw;
  if (!read_switches(id, request, {"enable"}, &sw)) return;
  apply_switch(sw.v[0], [](int on) { g_idle_skip_enabled = on; });
  // The setting is an int that may also hold a negative value, which is reported as 0 here.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
      "\"last_quantum\":%u}",
      id, g_idle_skip_enabled > 0 ? 1 : 0, ull(g_idle_skip_count), ull(g_idle_skip_cycles),
      g_idle_skip_last_pc, g_idle_skip_last_quantum);
}

namespace {

// `lockstep` and `lockstep_func`: the same fields on two recorders.
void lockstep_command(int id, const char* request, void (*set_record_only)(int),
                      void (*set_window)(u32, u32), int (*to_json)(char*, int), const char* format,
                      size_t size) {
  DebugArgs args(id, request);
  const int lo = args.integer("lo", -1), hi = args.integer("hi", -1);
  const int record_only = args.integer("record_only", -1);
  if (args.refused()) return;
  // Any value from 0 up is passed on, unlike the plain 0/1 switches. The window changes only when
  // both ends are given, so a request with just `lo` leaves it alone. With none of the fields the
  // command only reports.
  if (record_only >= 0) set_record_only(record_only);
  if (lo >= 0 && hi >= 0) set_window(u32(lo), u32(hi));
  send_spliced(id, format, size, to_json);
}

}  // namespace

DEBUG_HANDLER(lockstep) {
  lockstep_command(id, request, ls_set_record_only, ls_set_window, ls_get_diverge_json,
                   "{\"id\":%d,\"ok\":true,\"lockstep\":%s}", 4096);
}

DEBUG_HANDLER(lockstep_func) {
  lockstep_command(id, request, ls_func_set_record_only, ls_func_set_window, ls_get_func_json,
                   "{\"id\":%d,\"ok\":true,\"lockstep_func\":%s}", 8192);
}

DEBUG_HANDLER(ping) {
  (void)request;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%d}", id,
      ull(s_frame_count), ull(crash_trace_unknown_seq_get()), int(crash_trace_unknown_unique_count()));
}

DEBUG_HANDLER(xlate) {
  char sub[32] = "stats";
  DebugArgs args(id, request);
  args.text("sub", sub, 31);
  if (args.refused()) return;
  // Too large for the stack. The finished reply can also exceed the stack line in
  // debug_server_send_fmt(), which then formats it a second time on the heap.
  constexpr int kSize = 1 << 20;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kSize]);
  if (!buf) return debug_server_send_error(id, "alloc failed");
  buf[0] = 0;
  const int n = text_xlate_debug_json(sub, buf.get(), kSize);
  // A length at or past the buffer size is taken as a cut text and ended at the last byte; a
  // negative one counts as failure and empties the text.
  buf[n < 0 ? 0 : n < kSize ? n : kSize - 1] = 0;
  // An empty text would leave the reply without a value.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, buf[0] ? buf.get() : "null");
}

DEBUG_HANDLER(vk_perf) {
  DebugArgs args(id, request);
  const int count = args.integer("count", 60);
  if (args.refused()) return;
  // The lambda brings `count` along, because send_spliced() calls its fill with the buffer and the
  // size only.
  send_spliced(id, "{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", 49152,
               [count](char* b, int size) { return vk_perf_json(b, size, count); });
}

DEBUG_HANDLER(game_options) {
  (void)request;
  send_spliced(id, "{\"id\":%d,\"ok\":true,\"go\":%s}", 3072, game_options_debug_json);
}

DEBUG_HANDLER(stack_profile) {
  (void)request;
  send_spliced(id, "{\"id\":%d,\"ok\":true,\"sp\":%s}", 24576, stack_profile_json);
}

DEBUG_HANDLER(xprobe) {
  (void)request;
  send_spliced(id, "{\"id\":%d,\"ok\":true,\"xprobe\":%s}", 56000, dirty_ram_xprobe_json);
}

DEBUG_HANDLER(xprobe_arm) {
  DebugArgs args(id, request);
  const int trip = args.integer("frame_trip", 0);
  const int stk = args.integer("stk_kb", 0);
  const int warmup = args.integer("warmup", 0);
  if (args.refused()) return;
  // Runs only after all three fields were accepted, so a refused request arms nothing. A missing
  // field is passed as 0, and the reply repeats the values that were used.
  dirty_ram_xprobe_arm(trip, stk, warmup);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, trip,
                        stk, warmup);
}

DEBUG_HANDLER(xprobe_watch) {
  char targets[512];
  DebugArgs args(id, request);
  const bool given = args.text("targets", targets, 511);
  if (args.refused()) return;
  // Without "targets" the list stays as it is, and the command just shows what is being watched.
  if (given) dirty_ram_xprobe_watch_set(targets);
  const int count = dirty_ram_xprobe_watch_count();
  char list[768];
  size_t n = 0;
  list[0] = 0;
  // An entry takes at most 13 characters, so one that starts at 743 ends well inside the 768
  // bytes. That gives room for 58 addresses; further ones are left out of "watching", while
  // "count" still includes them.
  for (int i = 0; i < count && n <= 743; ++i) {
    u32 pc = 0;
    dirty_ram_xprobe_watch_get(i, &pc);
    n += size_t(std::snprintf(list + n, sizeof list - n, "%s\"0x%08X\"", i ? "," : "", pc));
  }
  const char* note = count == 0
                         ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless "
                           "of what the game calls; pass targets=0x... to watch\""
                         : "";
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list, note);
}

DEBUG_HANDLER(ce_profile) {
  (void)request;
  send_spliced(id, "{\"id\":%d,\"ok\":true,\"ce\":%s}", 49152, ce_profile_json);
}

DEBUG_HANDLER(get_registers) {
  (void)request;
  if (!s_cpu) return debug_server_send_error(id, "no cpu");
  char buf[4096];
  size_t n = size_t(std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":", id,
                                  ull(s_frame_count)));
  // Moves `n` past the array, so the remaining registers are printed right behind its closing
  // bracket.
  append_word_array(buf, sizeof buf, &n, s_cpu->gpr, 32);
  std::snprintf(buf + n, sizeof buf - n,
                ",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                s_cpu->hi, s_cpu->lo, s_cpu->cop0[kCop0Sr], s_cpu->cop0[kCop0Cause], s_cpu->cop0[kCop0Epc],
                i_stat, i_mask, s_cpu->pc);
  debug_server_send_line(buf);
}

namespace {

// Up to 2 MiB of guest memory, 4 MiB of text: the bytes are taken at once
// (plain RAM straight from the array, as the memory map's own fast read
// does; anything else through the map), then written out in steps.
DEBUG_STEPS read_ram_steps(int id, u32 addr, int len) {
  // The bytes are left unset because the loop below fills every one of them. It finishes before
  // the first co_await, so the dump shows memory at one moment even though its text is written
  // over several steps.
  const auto bytes = std::make_unique_for_overwrite<u8[]>(size_t(len));
  const u8* ram = memory_get_ram_ptr();
  for (u32 i = 0; i < u32(len);) {
    const u32 a = addr + i;
    // The direct path takes addresses below 0xC0000000 whose bits under 0x1F800000 are clear, that
    // is, the first 8 MiB of a segment. 0x80010000 passes; 0x1F800000 does not and is read byte by
    // byte through the map.
    if (!ram || a >= 0xC0000000u || (a & 0x1F800000u) != 0) {
      bytes[i++] = u8(psx_read_byte(a) & 0xFF);
      continue;
    }
    // A run that stays in one RAM mirror: its high address bits do not change.
    const u32 off = a & (kRamSize - 1);
    // The run ends at the request's end, at the end of the RAM mirror or at the 8 MiB border,
    // whichever comes first. From 0x807FFFF0 at most 16 bytes are copied; 0x80800000 then fails
    // the test above and goes through the map.
    const u32 run = std::min({u32(len) - i, kRamSize - off, 0x800000u - (a & 0x7FFFFFu)});
    std::memcpy(&bytes[i], ram + off, run);
    i += run;
  }
  size_t size = 2 * size_t(len) + 256;
  // The text is written in place in the reply buffer, which saves a second buffer of up to 4 MiB.
  // `buf` is kept across the pauses, so nothing else may grow the reply before the commit.
  char* buf = debug_server_line_room(&size);
  // The room may come back smaller than asked near the reply limit. The loop below does not check
  // bounds, so anything less than the full size is refused.
  if (!buf || size < 2 * size_t(len) + 256) co_return debug_server_send_error(id, "alloc failed");
  size_t n = size_t(std::snprintf(buf, size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id,
                                  addr, len));
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    // Offers a pause every 1024 bytes, before the first byte too, so that a long dump does not
    // hold up one step.
    if ((i & 1023) == 0) co_await debug_pace();
    const u32 b = bytes[size_t(i)];
    buf[n++] = kHex[b >> 4];
    buf[n++] = kHex[b & 15];
  }
  // Copies the closing quote, the brace and a NUL; the commit counts only the first two. Until
  // then the reply's length has not moved, so a dump dropped halfway leaves no partial line in it.
  std::memcpy(buf + n, "\"}", 3);
  debug_server_commit_line(n + 2);
}

}  // namespace

// Also serves the name dump_ram in the command table. A length outside 1 to 2097152 is handled by
// clamped(), and a missing one means a single byte.
DEBUG_HANDLER(read_ram) {
  DebugArgs args(id, request);
  if (!args.has("addr")) return debug_server_send_error(id, "missing addr");
  const u32 addr = args.hex("addr", 0);
  const int len = args.clamped("len", 1, 1, 2 << 20);
  if (args.refused()) return;
  // The coroutine gets plain values and not the request pointer, since it may still run long after
  // this handler has returned.
  debug_reply_in_steps(read_ram_steps(id, addr, len));
}

// Writes a single byte through the memory map. Both fields are required and read as hex, and only
// the low 8 bits of the value count: 0x1FF writes 0xFF.
DEBUG_HANDLER(write_ram) {
  DebugArgs args(id, request);
  if (!args.has("addr")) return debug_server_send_error(id, "missing addr");
  if (!args.has("val")) return debug_server_send_error(id, "missing val");
  const u32 addr = args.hex("addr", 0), val = args.hex("val", 0);
  if (args.refused()) return;
  psx_write_byte(addr, val & 0xFF);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// ---- commands whose replies the trace modules build

DEBUG_HANDLER(starv_ring) {
  DebugArgs args(id, request);
  const int count = args.integer("count", 128), kind = args.integer("kind", -1);
  if (args.refused()) return;
  // The temporary reply object lives until the end of this statement, which is enough because the
  // text is copied into the reply buffer.
  debug_server_send_line(starv_ring_reply(id, count, kind).c_str());
}

DEBUG_HANDLER(parity_ctl) {
  DebugArgs args(id, request);
  // The defaults, 0 for reset and -1 for arm, are passed on as they are, so the reply builder gets
  // a call even when neither field is given.
  const int reset = args.integer("reset", 0), arm = args.integer("arm", -1);
  if (args.refused()) return;
  debug_server_send_line(parity_ctl_reply(id, reset, arm).c_str());
}

DEBUG_HANDLER(devtrace_ctl) {
  DebugArgs args(id, request);
  const int reset = args.integer("reset", 0), arm = args.integer("arm", -1);
  if (args.refused()) return;
  debug_server_send_line(devtrace_ctl_reply(id, reset, arm).c_str());
}

DEBUG_HANDLER(parity_dump) {
  DebugArgs args(id, request);
  // The default is also the upper limit, so a request without "count" asks for as much as the
  // command allows.
  const int count = args.clamped("count", 131072, 1, 131072), transitions = args.integer("transitions", 0);
  if (args.refused()) return;
  debug_server_send_line(parity_dump_reply(id, count, transitions).c_str());
}

DEBUG_HANDLER(devtrace_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 65536, 1, 1048576);
  // The defaults span the whole 64-bit range, so leaving out both ends puts no limit on the
  // cycles.
  const u64 lo = args.number("cyc_lo", 0), hi = args.number("cyc_hi", ~u64{0});
  const int src = args.integer("src", -1);
  if (args.refused()) return;
  debug_server_send_line(devtrace_dump_reply(id, count, lo, hi, src).c_str());
}

DEBUG_HANDLER(latency) {
  constexpr int kSize = 2048 + 16384 + 256;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kSize]);
  if (!buf) return debug_server_send_error(id, "alloc failed");
  DebugArgs args(id, request);
  const int window = args.integer("window", 240), raw = args.integer("raw", 0), count = args.integer("count", 120);
  if (args.refused()) return;
  // The buffer is not cleared beforehand, so this call has to leave a NUL-terminated line in it
  // for the send below.
  latency_command_reply(buf.get(), kSize, id, window, raw, count);
  debug_server_send_line(buf.get());
}
