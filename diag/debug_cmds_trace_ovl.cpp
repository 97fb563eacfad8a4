// Debug commands over the native overlay pipeline (loader state, native
// execution switches, shadow diffing, capture and the background compiler)
// and the event ring. Files go only into the diagnostics folder (the
// working folder): a client names a bare file, or for overlay_dump a
// single folder level.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_cmds_trace.h"
#include "diag/debug_trace_reply.h"
#include "diag/event_ring.h"
#include "disc/crc32.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/file_util.h"

// No image-warm thread runs in this runtime: nothing is loaded or queued
// by one.
constexpr int g_overlay_image_warm_loaded = 0, g_overlay_image_warm_pending = 0;

using namespace dbgtrace;

namespace {

// The dump texts are too large for a stack frame, so they live in static storage and each command
// overwrites what its last run left. The handlers put a terminator in the first byte before
// calling the loader, so a dump that writes nothing cannot leave an older text behind.
char s_candidates_buf[64 * 1024];
char s_native_ring_buf[2 * 1024 * 1024];
char s_shadow_buf[256 * 1024];
char s_shadow_detail_buf[8 * 1024];

// The bitmap packs 32 pages into a word. Page 152 (address 0x98000) is word 4, bit 24.
bool page_bit_of(u32 page) { return (dirty_ram_get_bitmap_word(page >> 5) >> (page & 31)) & 1u; }

void send_ok_field(int id, const char* key, int value) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%d}", id, key, value);
}

}  // namespace

// Walks the page bitmap from the page holding lo to the end of RAM, joins neighbouring marked
// pages into regions, writes each region to a file named after its CRC and lists them in one
// reply.
DEBUG_HANDLER(overlay_dump) {
  DebugArgs args(id, request);
  const ull lo = args.number("lo", 0x98000);
  if (args.refused()) return;
  char dir[513];
  // Any result but 1 ends the command here with no further reply from this handler.
  if (debug_read_file_name(id, request, "dir", 511, "overlays", dir) != 1) return;
  // One level, made with a file-system call; a symlink there is not followed.
  struct stat st{};
  // A missing name makes lstat fail and passes this test, so the folder can be created below; only
  // an existing entry of another kind is turned away.
  if (::lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode)) return debug_server_send_error(id, "dir is not a folder");
  std::error_code ec;
  // The error_code form does not throw, and a folder that is already there is simply kept.
  std::filesystem::create_directory(dir, ec);
  const u8* ram = memory_get_ram_ptr();
  LineReply r(64 * 1024);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
  // The comparison is made in 64 bits before narrowing, so a huge lo cannot wrap round to a low
  // page; it gives an empty list instead. An lo inside a page is rounded down: 0x98800 starts at
  // page 152.
  const u32 first = lo / 4096 < kRamPages ? u32(lo / 4096) : kRamPages;
  bool any = false;
  for (u32 p = first; p < kRamPages;) {
    if (!page_bit_of(p)) {
      ++p;
      continue;
    }
    // Extends the run to the first unmarked page. With pages 152 to 154 marked, end becomes 155,
    // which gives addr 0x98000 and size 0x3000.
    u32 end = p;
    while (end < kRamPages && page_bit_of(end)) ++end;
    const u32 addr = p * 4096, size = (end - p) * 4096;
    // Without a RAM pointer the CRC is 0 and no file is written, yet the region is still listed.
    // Because the CRC is the file name, regions with equal contents share one file.
    const u32 crc = ram ? crc32_compute(ram + addr, size) : 0;
    char name[16], path[600];
    std::snprintf(name, sizeof name, "%08X.bin", crc);
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    if (ram) platform::write_file_replacing(path, ram + addr, size);  // a failed write still lists the region
    t.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", any ? "," : "", addr, size,
          crc, name);
    any = true;
    // Resumes at the page that ended the run, so no page lands in two regions.
    p = end;
  }
  t.add("]}");
  r.send();
}

// Builds one flat JSON object from several loader queries. The text stays open after each part,
// and only the last add writes the closing brace, so a new field must go before that one.
DEBUG_HANDLER(overlay_loader_status) {
  (void)request;
  int active = 0, registered = 0, regions_checked = 0, checked_n = 0, found = 0;
  char cache_dir[1024] = "", game_id[256] = "";
  u32 checked[8] = {}, last_crc = 0;
  overlay_loader_get_status(&active, &registered, &regions_checked, cache_dir, sizeof cache_dir, game_id,
                            sizeof game_id, checked, 8, &checked_n, &last_crc, &found);
  // Shortens the folder to 766 characters and the id to 63 before escaping. Cutting the escaped
  // text instead could split an escape sequence and break the JSON string.
  cache_dir[766] = 0;
  game_id[63] = 0;
  const char* msg = overlay_loader_last_msg();
  char msg_cut[512];
  // A null message becomes an empty string, and a long one is cut to 511 characters before it is
  // escaped.
  std::snprintf(msg_cut, sizeof msg_cut, "%s", msg ? msg : "");
  char e_dir[1024], e_id[1024], e_msg[1024];
  json_escape_string(e_dir, cache_dir);
  json_escape_string(e_id, game_id);
  json_escape_string(e_msg, msg_cut);
  char text[4096];
  platform::TextBuf t(text, sizeof text);
  t.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
        "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
        id, active, registered, regions_checked, last_crc, found, e_dir, e_id, e_msg);
  // The checked key is left out altogether when there are no CRCs to show.
  if (checked_n > 0) {
    t.add(",\"checked\":[");
    // The second bound keeps the loop inside the eight-element array whatever count the loader
    // reports.
    for (int i = 0; i < checked_n && i < 8; ++i) t.add("%s\"0x%08X\"", i ? "," : "", checked[i]);
    t.add("]");
  }
  int loads = 0, invalidations = 0, unregistered = 0, regions = 0, revalidations = 0;
  u64 native = 0, interp = 0, stale = 0;
  u32 wpc = 0, waddr = 0, wsize = 0;
  overlay_loader_get_counters(&loads, &invalidations, &unregistered, &native, &interp, &stale, &wpc, &waddr, &wsize,
                              &regions, &revalidations);
  t.add(",\"regions\":%d,\"loads\":%d,\"invalidations\":%d,\"revalidations\":%d,\"unregistered_funcs\":%d,"
        "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
        "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
        regions, loads, invalidations, revalidations, unregistered, ull(native), ull(interp), ull(stale), wpc, waddr,
        wsize);
  int r0_valid = 0, r0_fn_lo = 0, r0_fn_hi = 0;
  u32 r0_writes = 0, r0_crc = 0, last_reval = 0;
  u64 reval_attempts = 0, reval_miss = 0;
  overlay_loader_get_reload_debug(&r0_valid, &r0_writes, &r0_fn_lo, &r0_fn_hi, &r0_crc, &reval_attempts, &reval_miss,
                                  &last_reval);
  // The two function bounds arrive as signed ints and are cast to u32 to match the %08X format.
  // The 64-bit counters are cast to ull for the same reason, to match %llu.
  t.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
        "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%llu,\"reval_crc_miss\":%llu,\"last_reval_crc\":\"0x%08X\","
        "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
        "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu",
        r0_valid, r0_writes, u32(r0_fn_lo), u32(r0_fn_hi), r0_crc, ull(reval_attempts), ull(reval_miss), last_reval,
        ull(overlay_loader_gen_fastpath()), overlay_loader_range_link_count(), overlay_loader_range_index_overflow(),
        overlay_loader_lazy_manifest_count(), overlay_loader_lazy_manifest_overflow(),
        ull(overlay_loader_candidate_overflow()), ull(overlay_loader_pair_aliases()));
  u64 d[6] = {};
  psx_interrupt_delivery_diag(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5]);
  // The six counters are printed in the order in which the interrupt code fills them. The two
  // image_warm fields are constant zeros.
  t.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
        "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":%d,\"image_warm_pending\":%d}",
        ull(d[0]), ull(d[1]), ull(d[2]), ull(d[3]), ull(d[4]), ull(d[5]), g_overlay_image_warm_loaded,
        g_overlay_image_warm_pending);
  debug_server_send_line(t.data());
}

// Picks one of three dumps: without pc the whole candidate list, with pc the candidates at that
// address, and with pc and a nonzero lazy the lazy entries there. lazy has no effect without pc.
DEBUG_HANDLER(overlay_candidates) {
  DebugArgs args(id, request);
  const bool has_pc = args.has("pc");
  const u32 pc = args.hex("pc", 0);
  const int lazy = args.integer("lazy", 0);
  if (args.refused()) return;
  const int size = int(sizeof s_candidates_buf);
  s_candidates_buf[0] = 0;
  int n = !has_pc ? overlay_loader_dump_candidates(s_candidates_buf, size)
          : lazy  ? overlay_loader_dump_lazy_at(pc, s_candidates_buf, size)
                  : overlay_loader_dump_candidates_at(pc, s_candidates_buf, size);
  // An empty or failed dump becomes an empty array, so the candidates field still holds valid
  // JSON.
  if (n <= 0) std::snprintf(s_candidates_buf, sizeof s_candidates_buf, "[]");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"candidates\":%s}", id, s_candidates_buf);
}

DEBUG_HANDLER(overlay_native_ring) {
  (void)request;
  s_native_ring_buf[0] = 0;
  const int n = overlay_loader_dump_native_ring(s_native_ring_buf, int(sizeof s_native_ring_buf));
  const char* ring = n > 0 ? s_native_ring_buf : "{}";
  // The ring text can approach 2 MiB, so the reply buffer is sized from its real length; the extra
  // 128 bytes hold the wrapper around it.
  LineReply r(std::strlen(ring) + 128);
  if (!r.ok()) return send_oom(id);
  r.t().add("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, ring);
  r.send();
}

DEBUG_HANDLER(overlay_irq_suppress_on) {
  (void)request;
  overlay_loader_set_irq_suppress(1, 0);
  send_ok_field(id, "irq_suppress", 1);
}

DEBUG_HANDLER(overlay_irq_suppress_off) {
  (void)request;
  u64 suppressed = 0;
  // The count is read before suppression is switched off, so the reply gives the figure as it
  // stood while the switch was still set.
  overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
  overlay_loader_set_irq_suppress(0, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id, ull(suppressed));
}

DEBUG_HANDLER(overlay_irq_ratelimit) {
  DebugArgs args(id, request);
  int n = args.integer("n", 1);
  if (args.refused()) return;
  // Zero and negative values become 1. Otherwise -1 would turn into 4294967295 in the cast, and 0
  // would make the same call as overlay_irq_suppress_on, which passes no limit.
  if (n <= 0) n = 1;
  overlay_loader_set_irq_suppress(1, u32(n));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

DEBUG_HANDLER(overlay_native_event_granularity) {
  char mode[32];
  DebugArgs args(id, request);
  const bool given = get_text(args, "mode", mode, sizeof mode);
  // A refused request leaves here, before the missing-mode error can be sent for it.
  if (args.refused()) return;
  if (!given) return debug_server_send_error(id, "missing mode (conservative|normal)");
  // Only the exact word conservative turns the flag on; any other text selects normal. The reply
  // is built from the flag, so it shows the mode in force and not the word received.
  g_event_step_conservative = std::strcmp(mode, "conservative") == 0 ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                        g_event_step_conservative ? "conservative" : "normal");
}

namespace {

// The ring as it stands is copied out (2 MiB at most); formatting and the
// synced write of some ten megabytes are a helper thread's.
DEBUG_STEPS event_ring_dump_steps(int id, std::string path) {
  // Shared ownership lets the helper's function hold the records itself, so they stay alive for as
  // long as either it or the coroutine needs them.
  auto recs = std::make_shared<std::vector<EventRingRecord>>();
  const uint64_t total = event_ring_total();
  // Only the newest kEventRingSlots events can still be in the ring. If the total is ten more than
  // that, copying starts at event 10.
  const uint64_t first = total > kEventRingSlots ? total - kEventRingSlots : 0;
  recs->reserve(size_t(total - first));
  for (uint64_t n = first; n < total; ++n) {
    EventRingRecord r{};
    // An event that can't be fetched is skipped, so fewer records than the reserved number may be
    // written.
    if (event_ring_get(n, &r)) recs->push_back(r);
  }
  // Path and records are captured by value, so the helper thread depends on nothing in the
  // coroutine's frame. The loop below yields between polls, which keeps the server from blocking
  // on the disk.
  const DebugHelper write([path, recs] { return event_ring_write_file(path.c_str(), recs->data(), recs->size()); });
  while (!write.done()) co_await debug_next_poll();
  // A negative result is a failure; any other value is reported as the number of entries.
  if (write.result() < 0) co_return debug_server_send_error(id, "event_ring file open failed");
  char esc[1024];
  json_escape_string(esc, path.c_str());
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, write.result());
}

}  // namespace

DEBUG_HANDLER(event_ring_dump) {
  char path[257];
  if (debug_read_file_name(id, request, "path", 255, "event_ring.json", path) != 1) return;
  // The handler returns at once, and the reply comes later from the steps, when the write has
  // finished.
  debug_reply_in_steps(event_ring_dump_steps(id, path));
}

DEBUG_HANDLER(event_ring_tail) {
  DebugArgs args(id, request);
  const int n = args.clamped("n", 64, 1, 4000);
  if (args.refused()) return;
  // Allows 256 bytes per event, plus two such shares for the text around them: the default of 64
  // events gives 16896 bytes, and the maximum of 4000 gives 1024512.
  const size_t cap = size_t(n + 2) * 256;
  // The nothrow form turns a lack of memory into an error reply instead of an exception.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
  if (!buf) return debug_server_send_error(id, "alloc failed");
  const int head = std::snprintf(buf.get(), cap, "{\"id\":%d,\"ok\":true,\"ring\":", id);
  // The ring text goes straight after the head, leaving room to close it.
  int len = event_ring_dump_json(buf.get() + head, int(cap - size_t(head) - 2), n);
  // A failed dump counts as no text, which keeps the offset for the closing brace from moving back
  // into the head.
  if (len < 0) len = 0;
  // The brace overwrites the terminator of the ring text; the two bytes held back above are for it
  // and its own terminator.
  std::snprintf(buf.get() + head + len, cap - size_t(head + len), "}");
  debug_server_send_line(buf.get());
}

DEBUG_HANDLER(event_ring_clear) {
  (void)request;
  event_ring_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}

DEBUG_HANDLER(overlay_diff_on) {
  (void)request;
  overlay_loader_set_diff_mode(1);
  send_ok_field(id, "diff_mode", 1);
}

DEBUG_HANDLER(overlay_diff_off) {
  (void)request;
  overlay_loader_set_diff_mode(0);
  send_ok_field(id, "diff_mode", 0);
}

DEBUG_HANDLER(overlay_shadow_dump) {
  (void)request;
  s_shadow_buf[0] = 0;
  // When there is nothing to show, an empty object stands in so that the reply remains valid JSON.
  // The size of 8 is ample for it.
  if (overlay_loader_dump_shadow(s_shadow_buf, int(sizeof s_shadow_buf)) <= 0) std::snprintf(s_shadow_buf, 8, "{}");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"shadow\":%s}", id, s_shadow_buf);
}

DEBUG_HANDLER(overlay_shadow_detail) {
  (void)request;
  s_shadow_detail_buf[0] = 0;
  if (overlay_loader_dump_shadow_detail(s_shadow_detail_buf, int(sizeof s_shadow_detail_buf)) <= 0)
    std::snprintf(s_shadow_detail_buf, 8, "{}");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"detail\":%s}", id, s_shadow_detail_buf);
}

DEBUG_HANDLER(overlay_fp_dump) {
  char path[513];
  if (debug_read_file_name(id, request, "path", 511, "overlay_fp.json", path) != 1) return;
  // The file is written within the command itself, unlike event_ring_dump, which hands its write
  // to a helper thread.
  const int n = overlay_loader_write_fp_file(path);
  char esc[1024];
  json_escape_string(esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, n);
}

DEBUG_HANDLER(overlay_native_on) {
  (void)request;
  overlay_loader_set_native_exec(1);
  send_ok_field(id, "native_exec", 1);
}

DEBUG_HANDLER(overlay_native_off) {
  (void)request;
  overlay_loader_set_native_exec(0);
  send_ok_field(id, "native_exec", 0);
}

// Edits and lists the blocked addresses in one command. With neither clear nor addr it only lists
// them.
DEBUG_HANDLER(overlay_native_block) {
  DebugArgs args(id, request);
  const bool clear = args.flag("clear", false), has_addr = args.has("addr");
  const u32 addr = args.hex("addr", 0);
  if (args.refused()) return;
  // Clearing comes before adding, so a request with both replaces the whole list with the one
  // address. In the other order the new address would be lost.
  if (clear) overlay_loader_native_block_clear();
  if (has_addr) overlay_loader_native_block_add(addr);
  u32 list[64];
  const int count = overlay_loader_native_block_list(list, 64);
  char text[1200];
  platform::TextBuf t(text, sizeof text);
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
        ull(overlay_loader_native_block_hits()));
  // Lists at most the 64 addresses that fit the array, while count is reported as the loader gave
  // it. An entry takes up to 13 characters, so 64 of them need 832 of the 1200 bytes.
  for (int i = 0; i < count && i < 64; ++i) t.add("%s\"0x%08X\"", i ? "," : "", list[i]);
  t.add("]}");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(overlay_cps_probe) {
  DebugArgs args(id, request);
  const bool has_addr = args.has("addr");
  const u32 addr = args.hex("addr", 0);
  if (args.refused()) return;
  // The probe is set only when an address is given, so a request without one reads the current
  // results and leaves the probe as it is.
  if (has_addr) overlay_loader_cps_probe_set(addr);
  u32 pc = 0, count = 0, chosen = 0;
  s32 ci = 0, nranges = 0, matched = 0, outcome = 0, in_range = 0;
  overlay_loader_cps_probe_get(&pc, &count, &chosen, &ci, &nranges, &matched, &outcome, &in_range);
  // in_range is printed ahead of matched, the reverse of the order in which the getter returns
  // them. Keep the arguments in step with the format when adding a field.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                        "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
                        id, pc, ull(count), chosen, ci, nranges, in_range, matched, outcome);
}

DEBUG_HANDLER(overlay_capture_dump) {
  (void)request;
  // The capture is written out first, and the count is read afterwards for the reply.
  overlay_capture_write_json();
  send_ok_field(id, "capture_entries", overlay_capture_count());
}

DEBUG_HANDLER(autocompile_status) {
  (void)request;
  int enabled = 0;
  u32 triggers = 0, backoff = 0, futile = 0;
  u64 pressure = 0;
  overlay_autocapture_get_status(&enabled, &triggers, &pressure);
  overlay_autocapture_get_futility(&backoff, &futile);
  const u64 since = overlay_autocapture_ms_since_sample();
  int capture_active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
  u32 job_attempts = 0, provider_attempts = 0;
  overlay_autocapture_get_gates(&capture_active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                &provider_attempts);
  char compile[4096];
  compile[0] = 0;
  // The compiler's status is inserted as raw JSON, so an empty or failed result is replaced by an
  // empty object.
  if (autocompile_status_json(compile, sizeof compile) <= 0) std::snprintf(compile, sizeof compile, "{}");
  // wedged is 1 only when autocapture is enabled and its last sample is more than 30000 ms old:
  // 30000 still gives 0, 30001 gives 1. While autocapture is disabled it stays 0, however old the
  // sample.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
      "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
      "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
      "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}",
      id, enabled, triggers, futile, backoff, ull(pressure), ull(overlay_autocapture_last_insns_delta()),
      (enabled && since > 30000) ? 1 : 0, overlay_autocapture_gate_name(), ull(since), capture_active, write_state,
      job_pending, job_attempts, provider_pending, provider_attempts, compile);
}

DEBUG_HANDLER(autocompile_run) {
  (void)request;
  // The provider's own request keeps its checks (configured, busy, back-off).
  const CodeProvider* p = code_provider_active();
  // With no active provider, or one without a request function, nothing is started and the reply
  // is still ok with started 0. A client must read started to learn whether a run began.
  const int started = (p && p->request) ? p->request() : 0;
  char name[1024];
  // A missing provider or a provider without a name is reported as none.
  json_escape_string(name, p && p->name ? p->name : "none");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, name);
}

DEBUG_HANDLER(overlay_rescan) {
  (void)request;
  overlay_loader_rescan();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}
