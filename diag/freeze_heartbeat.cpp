/*
 * Samples the running machine from a watchdog thread, keeps the samples in a ring and judges
 * whether the guest has stopped making progress. Each step stores a sample, compares it with one a
 * window back, asks the dump policy whether a full dump is due and then rewrites the heartbeat
 * file. A fatal error writes its dump directly, past the policy. Both routes meet in
 * freeze_dump_write, where an atomic claim guards the shared buffer, and both set
 * s_last_wedge_kind first because the writer takes the kind from there.
 */
#include "diag/freeze_heartbeat.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "core/traps.h"
#include "diag/crash_trace.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "diag/guest_peek.h"
#include "diag/write_traces.h"
#include "input/sio_diag.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/stack_walk.h"
#include "platform/text_buf.h"
#include "platform/thread_sample.h"
#include "render_gl/display_cadence.h"
#include "render_gl/presentation.h"

namespace {

constexpr size_t kDumpBufferBytes = 64 * 1024;
constexpr size_t kHeartbeatBytes = 64 * 1024;
constexpr size_t kCpuTextBytes = 6144;
constexpr const char* kHeartbeatFile = "psx_freeze_heartbeat.json";
// Only reported in the heartbeat file. The limit itself comes from the done flags of
// FreezeDumpPolicy, so changing this number changes the report and nothing else.
constexpr uint32_t kAutomaticDumpLimit = 2;  // one per class
constexpr int kStackFrames = 128;
constexpr int kStackSamples = 8;

// Goes into dump file names and, without escaping, into JSON strings, so it has to be plain text
// without slashes or quotes. Longer names are cut to 31 characters.
char s_backend[32] = "psx-runtime";
std::atomic<int> s_started{0};
std::atomic<int> s_have_main_thread{0};
// Side input of freeze_dump_write: store the kind here before asking for a dump, or the dump
// carries the kind of the previous one and picks its stack section by it.
std::atomic<uint32_t> s_last_wedge_kind{0};
// The claim on s_dump_buffer, taken by compare-exchange. A second writer does not wait; it gives
// up and returns 0.
std::atomic<int> s_dump_in_progress{0};
std::atomic<uint32_t> s_dump_sequence{0};
std::atomic<int> s_fatal_dumped{0};
std::atomic<uint64_t> s_modal_passes{0};  // written by the main thread, read by the watchdog
char s_dump_buffer[kDumpBufferBytes];  // used only by the holder of the dump claim

// The heartbeat thread's own state; the fatal dump only reads the ring.
HeartbeatSample s_ring[kHeartbeatRing];
// s_ring_head is the next slot to write, and s_ring_count stops growing at kHeartbeatRing. Once
// the ring is full, the head is therefore also the oldest sample.
int s_ring_head = 0, s_ring_count = 0;
FreezeDumpPolicy s_dump_policy{};
uint32_t s_last_kind = 0;
char s_heartbeat_buf[kHeartbeatBytes];
void (*s_sampler)(HeartbeatSample*) = nullptr;

// One dump section per trace ring, with the number of entries it may hold.
struct DumpSection {
  const char* key;
  const char* cap_name;  // its name under "caps"
  // Passed to the section's writer and printed under "caps", so both show the same limit.
  uint32_t limit;
};
constexpr DumpSection kSections[] = {
    {"wtrace_all", "wtrace_all", 262144}, {"wtrace", "wtrace", 65536},
    {"frame_history", "frames", 3600},    {"sio_pc_trace", "sio_pc", 65536},
    {"thread_trace", "thread", 65536},    {"restore_trace", "restore", 65536},
    {"fn_entry", "fn_entry", 65536},      {"dirty_block", "dirty_block", 262144},
};

using ull = unsigned long long;

// The counters every sample, the heartbeat file and the dumps share.
struct FreezeDiag {
  uint64_t checks = 0, entries = 0, reentry = 0;
  int32_t dispatches = 0, in_exc = 0, cooldown = 0;
  int sio_pending = 0, card_active = 0;
  int32_t sio_countdown = 0;
  uint16_t joy_stat = 0, joy_ctrl = 0;
};

FreezeDiag read_freeze_diag() {
  FreezeDiag d;
  psx_get_freeze_diag(&d.checks, &d.dispatches, &d.in_exc, &d.cooldown, &d.entries, &d.reentry);
  sio_get_freeze_diag(&d.sio_pending, &d.sio_countdown, &d.joy_stat, &d.joy_ctrl, &d.card_active);
  return d;
}

void machine_sample(HeartbeatSample* s) {
  // The initializer below is positional: its values must follow the member order of
  // HeartbeatSample, and a new member needs its value at the matching place.
  const FreezeDiag d = read_freeze_diag();
  uint16_t t1_count = 0, t1_target = 0;
  uint32_t t1_mode = 0;
  uint64_t t1_fired = 0;
  timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
  *s = HeartbeatSample{s_frame_count,
                       psx_get_cycle_count(),
                       d.reentry,
                       g_dirty_ram_insns_run,
                       g_debug_current_func_addr,
                       g_debug_last_store_pc,
                       i_stat,
                       d.joy_stat,
                       d.joy_ctrl,
                       static_cast<uint8_t>(d.in_exc),
                       static_cast<uint8_t>(sio_get_mc_max_state()),
                       static_cast<int64_t>(std::time(nullptr)),
                       debug_server_get_tcp_stall_ms(),
                       t1_count,
                       t1_fired,
                       g_mmio_access_count,
                       g_irq_deliver_count,
                       debug_server_request_ms(),
                       s_modal_passes.load(std::memory_order_relaxed)};
}

// Formats one ring entry for both the heartbeat file and the dumps; tail is the comma or nothing.
// It returns the length snprintf wanted, so callers must compare it with size to notice a cut
// line. The MMIO, delivered interrupt, debugger time and modal pass counters are not printed; they
// serve freeze_wedge_classify alone.
int format_sample(char* out, size_t size, const HeartbeatSample& s, const char* tail) {
  return std::snprintf(
      out, size,
      "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,"
      "\"cur_fn\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\","
      "\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,"
      "\"tcp_ms\":%llu}%s\n",
      static_cast<long long>(s.wall), static_cast<ull>(s.frame), static_cast<ull>(s.cyc),
      static_cast<ull>(s.exc_re), static_cast<ull>(s.dirty_insns), s.cur_fn, s.store_pc, s.i_stat,
      s.sio_stat, s.sio_ctrl, unsigned{s.in_exc}, unsigned{s.mc_max}, unsigned{s.t1_count},
      static_cast<ull>(s.t1_irq_fired), static_cast<ull>(s.tcp_ms), tail);
}

// Slot of the i-th stored sample, oldest first.
int ring_slot(int i) {
  // Until the ring is full the samples start at slot 0. After that they start at the head: in a
  // ring of 4 with head 1, i = 3 gives slot 0, the newest.
  return s_ring_count < kHeartbeatRing ? i : (s_ring_head + i) % kHeartbeatRing;
}

}  // namespace

const char* freeze_wedge_kind_name(uint32_t kind) {
  switch (kind) {
    case kWedgeHardFreeze: return "hard_freeze";
    case kWedgeReentryStorm: return "reentry_storm";
    case kWedgeSlowFrames: return "slow_frames";
    case kWedgeFatal: return "fatal";
    case kWedgeSpinFreeze: return "spin_freeze";
    default: return "unknown";
  }
}

int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch,
                            uint32_t n) {
  // The name has to begin and end as freeze_dump_prune expects, or old dumps are no longer found
  // and pile up. Backend "psx-runtime", epoch 1000 and n 2 give
  // "psx_freeze_dump_psx-runtime_1000_2.json". A name that does not fit returns 0, so a cut one is
  // not used.
  if (!buf || !backend || size == 0) return 0;
  int len = std::snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend, epoch, n);
  return len > 0 && static_cast<size_t>(len) < size ? 1 : 0;
}

namespace {
constexpr uint32_t kScratchpadBytes = 1024;
constexpr uint32_t kOverlayPeekAddr = 0x80165000;

// Guest registers the peeks start from; 0 without a registered CPU.
uint32_t peek_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] & ~3u : 0; }
uint32_t peek_s0() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[16] & ~3u : 0; }
// Starts the 64-byte peek 32 bytes early, so it shows code on both sides of the return address:
// 0x80010040 gives 0x80010020. Addresses below 32 are kept as they are, since the subtraction
// would wrap.
uint32_t ra_peek_start(uint32_t ra) { return ra < 32 ? ra : ra - 32; }
uint32_t s0_peek_start(uint32_t s0) { return s0 < 16 ? s0 : s0 - 16; }
}  // namespace

// Builds a JSON fragment, with no comma before it and no newline after it, that the heartbeat file
// and the dumps both place last in their object. The registers and the scratchpad come first and
// the RAM peeks are optional. Without a registered CPU the registers read as 0, so the keys stay
// the same.
size_t hb_format_cpu_scratchpad(char* buf, size_t size) {
  platform::TextBuf t(buf, size);
  const CPUState* cpu = debug_cpu_ptr;
  uint32_t sr = cpu ? cpu->cop0[kCop0Sr] : 0;
  if (!t.add("  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\","
             "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
             cpu ? cpu->pc : 0, cpu ? cpu->hi : 0, cpu ? cpu->lo : 0, sr,
             cpu ? cpu->cop0[kCop0Cause] : 0, cpu ? cpu->cop0[kCop0Epc] : 0, sr & 1u,
             (sr >> 10) & 1u))
    return t.size();
  for (int i = 0; i < 32; ++i) {
    if (!t.add("%s\"0x%08X\"", i ? "," : "", cpu ? cpu->gpr[i] : 0u)) return t.size();
  }
  if (!t.add("]},\n  \"scratchpad\":\"")) return t.size();
  if (const uint8_t* scratch = memory_get_scratchpad_ptr()) t.add_hex(scratch, kScratchpadBytes);
  if (!t.add("\"")) return t.size();
  // These values come straight from guest registers and may be nonsense on a wedged guest. Only
  // the alignment is forced here; a jal target of 0 asks for a peek of length 0.
  uint32_t ra = peek_ra(), s0 = peek_s0(), jal = diag_guest_jal_target(ra);
  size_t mark = t.size();
  bool ok = t.add(",\n  \"ram_peeks\":{\"ra\":") && diag_append_guest_peek(t, ra_peek_start(ra), 64) &&
            t.add(",\"s0\":") && diag_append_guest_peek(t, s0_peek_start(s0), 48) &&
            t.add(",\"jal_target\":") && diag_append_guest_peek(t, jal, jal ? 64 : 0) &&
            t.add(",\"overlay_80165000\":") && diag_append_guest_peek(t, kOverlayPeekAddr, 64) &&
            t.add("}");
  // The peeks go in as a whole or not at all: cutting back to the mark removes a half-written
  // object together with its leading comma.
  if (!ok) t.truncate(mark);
  return t.size();
}

// Compares the two ends of a window and returns the first verdict that applies, so the order of
// the tests matters. The excuses come first, then a standing frame counter, then the tests that
// divide by or rely on frame progress.
uint32_t freeze_wedge_classify(const HeartbeatSample& old, const HeartbeatSample& cur) {
  // Start-up until the first frame is presented (image checks, the window,
  // the BIOS) takes what it takes on a busy machine: a window is judged
  // only once it lies wholly after that frame.
  if (old.frame == 0) return kWedgeHealthy;
  // Time held by the debugger is no freeze. The first comparison keeps a counter that went
  // backwards from wrapping into a huge difference.
  if (cur.debug_ms >= old.debug_ms && cur.debug_ms - old.debug_ms >= kDebugHeldMs) return kWedgeHealthy;
  // Any movement of this counter shows the main thread alive although no frame is presented, so
  // this must come before the frame test.
  if (cur.modal_passes != old.modal_passes) return kWedgeHealthy;
  // A frame counter that ran backwards counts as a freeze too. Past this line df is at least 1,
  // which makes the division below valid.
  if (cur.frame < old.frame || cur.frame == old.frame) return kWedgeHardFreeze;
  const uint64_t df = cur.frame - old.frame;
  // The rate is per frame in whole numbers: over 10 frames, 200009 blocks give 20000 and pass,
  // while 200010 give 20001 and are a storm. Tested before the frame rate, so a storm that also
  // slows the frames is reported as a storm.
  if (cur.exc_re >= old.exc_re && (cur.exc_re - old.exc_re) / df > 20000) return kWedgeReentryStorm;
  if (df < 10) return kWedgeSlowFrames;
  // Frames still advance here, so a spin has to be read from the guest: same function, same last
  // store and no newly interpreted instructions at both ends of the window.
  const bool still = cur.cur_fn == old.cur_fn && cur.store_pc == old.store_pc && cur.dirty_insns == old.dirty_insns;
  // A guest that polls hardware or takes interrupts looks just as still but is waiting for
  // something, so either counter moving clears it.
  const bool waiting = cur.mmio_accesses != old.mmio_accesses || cur.irqs_delivered != old.irqs_delivered;
  if (still && !waiting) return kWedgeSpinFreeze;
  return kWedgeHealthy;
}

// Writes one complete JSON array whatever happens: an unregistered main thread or a failed sample
// gives "[]", so callers can put it after a key without checking.
void freeze_dump_main_stack_json(platform::FdWriter& w) {
  platform::ThreadSample sample;
  if (!s_have_main_thread.load() || !platform::thread_sample_take(&sample, 1000)) {
    w.put("[]", 2);
    return;
  }
  w.put("[", 1);
  for (int i = 0; i < sample.frame_count && i < kStackFrames; ++i) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(sample.frames[i]);
    // A null address ends the stack; the entries after it are not used.
    if (a == 0) break;
    w.add("%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, static_cast<ull>(a));
    platform::SymbolInfo si;
    if (platform::lookup_symbol(sample.frames[i], &si)) {
      if (si.symbol) {
        char name[512], safe[512];
        platform::demangle_name(si.symbol, name, sizeof name);
        name[510] = 0;
        platform::escape_json_text(name, safe, sizeof safe, platform::ControlChars::kUnderscore);
        w.add(",\"symbol\":\"%s\",\"displacement\":%llu", safe, static_cast<ull>(a - si.symbol_addr));
      }
      if (si.module && *si.module) {
        char mod[520];
        platform::escape_json_text(si.module, mod, sizeof mod, platform::ControlChars::kUnderscore);
        // The offset from the module base does not depend on where the module was loaded, so the
        // frame can still be resolved later when no symbol was found.
        w.add(",\"module\":\"%s\",\"rva\":\"0x%llX\"", mod, static_cast<ull>(a - si.module_base));
      }
    }
    w.put("}", 1);
  }
  w.put("]", 1);
}

// Streams one dump to a new file and returns 1 only once that file stands under its final name.
// Values passed in come from the caller's sample; the remaining counters are read live, so they
// can be slightly newer. A 0 also covers a dump already in progress, and the policy then counts it
// as a failed attempt.
int freeze_dump_write(long long epoch, uint64_t frame_count, uint64_t cycle_count,
                      uint64_t exception_reentry_blocks, uint32_t current_func,
                      uint32_t last_store_pc, uint32_t i_stat_value, uint32_t i_mask_value,
                      int in_exception, uint64_t total_checks, uint32_t dispatch_count,
                      uint64_t exception_entries, uint16_t joy_stat, uint16_t joy_ctrl,
                      int card_active, int mc_max_state, int tx_writes) {
  int expected = 0;
  if (!s_dump_in_progress.compare_exchange_strong(expected, 1)) return 0;
  // The number keeps two dumps within the same second from sharing a name. It is used up even when
  // the file cannot be opened.
  uint32_t n = s_dump_sequence.fetch_add(1);
  char path[128];
  // Written beside the name and renamed over it, so a symlink planted at
  // the (predictable) name is replaced, never written through.
  platform::ReplacementFile file;
  if (!freeze_dump_format_path(path, sizeof path, s_backend, epoch, n) ||
      !platform::replacement_open(&file, path)) {
    // Each exit past the claim must release it, or no further dump could be written in this run.
    s_dump_in_progress.exchange(0);
    return 0;
  }
  const uint32_t kind = s_last_wedge_kind.load();
  platform::FdWriter w(file.fd, s_dump_buffer, sizeof s_dump_buffer);
  w.add("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
        "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
        "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
        "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n"
        "  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n"
        "  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
        s_backend, epoch, static_cast<ull>(frame_count), static_cast<ull>(cycle_count), current_func,
        last_store_pc, static_cast<ull>(total_checks), dispatch_count, in_exception,
        static_cast<ull>(exception_entries), static_cast<ull>(exception_reentry_blocks), joy_stat,
        joy_ctrl, card_active, i_stat_value, i_mask_value, mc_max_state, tx_writes);
  w.add("  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
        "  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
        "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
        "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
        "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n",
        static_cast<ull>(g_dirty_ram_blocks_run), static_cast<ull>(g_dirty_ram_insns_run),
        static_cast<ull>(g_dirty_pump_max_gap_insns), static_cast<ull>(g_dirty_pump_count),
        static_cast<ull>(debug_server_get_tcp_stall_ms()), static_cast<unsigned>(debug_server_get_tcp_drops()),
        static_cast<ull>(g_psx_bail_first), static_cast<ull>(g_psx_bail_resolved),
        static_cast<ull>(g_psx_bail_flattened), static_cast<ull>(g_psx_bail_anomaly),
        g_present_slow_count, g_present_vsync_disabled, kind, freeze_wedge_kind_name(kind));
  w.add("  \"caps\":{");
  for (const DumpSection& s : kSections)
    w.add("%s\"%s\":%u", &s == kSections ? "" : ",", s.cap_name, s.limit);
  w.add("},\n");
  w.add("  \"heartbeat_ring\":[\n");
  // Read once, so the loop bound and the test for the last comma use the same count.
  const int count = s_ring_count;
  for (int i = 0; i < count; ++i) {
    char line[512];
    int len = format_sample(line, sizeof line, s_ring[ring_slot(i)], i + 1 < count ? "," : "");
    if (len > 0 && static_cast<size_t>(len) < sizeof line) w.put(line, static_cast<size_t>(len));
  }
  w.add("  ],\n");
  // The debug server's trace rings exist only once it has started.
  for (const DumpSection& s : kSections) {
    w.add("  \"%s\":", s.key);
    // Keys without a writer still get an empty array, so a dump has the same set of keys whatever
    // was recorded.
    if (std::strcmp(s.key, "frame_history") == 0) debug_server_freeze_dump_frame_history_json(w, s.limit);
    else if (std::strcmp(s.key, "wtrace_all") == 0) debug_server_freeze_dump_wtrace_all_json(w, s.limit);
    else if (std::strcmp(s.key, "wtrace") == 0) debug_server_freeze_dump_wtrace_json(w, s.limit);
    else w.put("[]", 2);
    w.put(",\n", 2);
  }
  w.add("  \"main_stack\":");
  // On a hard freeze one stack is taken. In the other wedges the guest still runs, so eight stacks
  // with short pauses show where it spends its time. A fatal dump leaves both arrays empty.
  if (kind == kWedgeHardFreeze) {
    freeze_dump_main_stack_json(w);
    w.add(",\n  \"main_stack_samples\":[]");
  } else {
    w.add("[],\n  \"main_stack_samples\":");
    const bool sampled = kind == kWedgeReentryStorm || kind == kWedgeSlowFrames || kind == kWedgeSpinFreeze;
    if (sampled && s_have_main_thread.load()) {
      w.put("[", 1);
      for (int i = 0; i < kStackSamples; ++i) {
        if (i) w.put(",", 1);
        freeze_dump_main_stack_json(w);
        platform::sleep_ms(2);
      }
      w.put("]", 1);
    } else {
      w.put("[]", 2);
    }
  }
  w.add("\n");
  char cpu[kCpuTextBytes];
  size_t cpu_len = hb_format_cpu_scratchpad(cpu, sizeof cpu);
  w.add(",\n");
  w.put(cpu, cpu_len);
  w.add("\n}\n");
  // The result of the flush decides the file's fate: only a fully written document is renamed into
  // place, and otherwise the temporary is dropped.
  bool ok = w.flush();
  if (ok) ok = platform::replacement_commit(&file);
  else platform::replacement_abandon(&file);
  // Released last, because the writer above keeps using s_dump_buffer until its flush.
  s_dump_in_progress.exchange(0);
  return ok ? 1 : 0;
}

// Deletes the oldest dumps in dir until keep remain and returns how many went; a null or empty dir
// means the current directory. A directory that cannot be read gives an empty list and so 0.
unsigned freeze_dump_prune(const char* dir, unsigned keep) {
  static constexpr char kPrefix[] = "psx_freeze_dump_", kSuffix[] = ".json";
  struct Found {
    int64_t mtime_ns;
    std::string name;
  };
  std::vector<Found> found;
  std::error_code ec;
  const std::filesystem::path folder(dir && *dir ? dir : ".");
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At least one character must stand between prefix and suffix: 16 + 5 = 21, so names of up to
    // 21 characters are passed over. The length test comes first because the suffix position below
    // would wrap on a short name.
    if (name.size() <= sizeof kPrefix + sizeof kSuffix - 2 || name.compare(0, sizeof kPrefix - 1, kPrefix) != 0 ||
        name.compare(name.size() - (sizeof kSuffix - 1), sizeof kSuffix - 1, kSuffix) != 0)
      continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symlink is not a regular file here and is left alone,
    // as are files of other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    found.push_back({int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, name});
  }
  if (found.size() <= keep) return 0;
  // Oldest first. Equal times fall back to the name, which keeps the order fixed whatever order
  // the directory was listed in.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
  });
  unsigned removed = 0;
  // With 10 found and keep at 8 this visits entries 0 and 1. A file that cannot be deleted is
  // skipped and not counted.
  for (size_t i = 0; i + keep < found.size(); ++i)
    if (::unlink((folder / found[i].name).c_str()) == 0) ++removed;
  return removed;
}

namespace {

// The dump of this step's values, kind already set.
int dump_now(const HeartbeatSample& s) {
  // These counters and i_mask are not part of a sample, so they are read now, while the rest comes
  // from the step's sample.
  const FreezeDiag d = read_freeze_diag();
  return freeze_dump_write(s.wall, s.frame, s.cyc, s.exc_re, s.cur_fn, s.store_pc, s.i_stat, i_mask,
                           s.in_exc, d.checks, static_cast<uint32_t>(d.dispatches), d.entries,
                           s.sio_stat, s.sio_ctrl, d.card_active, s.mc_max,
                           static_cast<int>(sio_get_tx_writes()));
}

// The header of the heartbeat file, without its closing "\n}\n".
bool add_heartbeat_header(platform::TextBuf& t, const HeartbeatSample& s) {
  const FreezeDiag d = read_freeze_diag();
  uint16_t t1_count = 0, t1_target = 0;
  uint32_t t1_mode = 0;
  uint64_t t1_fired = 0;
  timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
  uint32_t top_ra = 0, top_pc = 0, top_sp = 0, top_gsp = 0, unique = 0;
  uint64_t top_count = 0;
  psx_bail_ledger_top(&top_ra, &top_pc, &top_sp, &top_gsp, &top_count, &unique);
  // Starts as a bare JSON null and becomes a quoted string only when a fatal reason is set. At
  // most 383 escaped characters plus two quotes fit.
  char fatal[400] = "null";
  if (const char* reason = g_psx_fatal_reason) {
    char esc[384];
    platform::escape_json_text(reason, esc, sizeof esc, platform::ControlChars::kBlank);
    std::snprintf(fatal, sizeof fatal, "\"%s\"", esc);
  }
  // The pieces are chained with &&, so the first one that does not fit stops the rest and the
  // result is false. The mode word is also split up: 0x0158 gives clock source 1 and irq on target
  // 1.
  const bool head =
      t.add("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
            "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
            "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
            "  \"post_exception_cooldown\":%d,\n  \"exception_entries\":%llu,\n"
            "  \"exception_reentry_blocks\":%llu,\n  \"sio_irq_pending\":%d,\n  \"sio_irq_countdown\":%d,\n"
            "  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n"
            "  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n"
            "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
            "  \"dirty_pump_count\":%llu,\n",
            s_backend, static_cast<long long>(s.wall), static_cast<ull>(s.frame),
            static_cast<ull>(s.cyc), s.cur_fn, s.store_pc, static_cast<ull>(d.checks),
            static_cast<uint32_t>(d.dispatches), d.in_exc, d.cooldown, static_cast<ull>(d.entries),
            static_cast<ull>(d.reentry), d.sio_pending, d.sio_countdown, d.joy_stat, d.joy_ctrl,
            d.card_active, i_stat, i_mask, sio_get_mc_max_state(), static_cast<int>(sio_get_tx_writes()),
            static_cast<ull>(g_dirty_ram_blocks_run), static_cast<ull>(g_dirty_ram_insns_run),
            static_cast<ull>(g_dirty_pump_max_gap_insns), static_cast<ull>(g_dirty_pump_count)) &&
      t.add("  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n  \"t1_clock_src\":%u,\n"
            "  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n  \"bail_top_site_ra\":\"0x%08X\",\n"
            "  \"bail_top_wild_pc\":\"0x%08X\",\n  \"bail_top_site_sp\":\"0x%08X\",\n"
            "  \"bail_top_guest_sp\":\"0x%08X\",\n  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n"
            "  \"bail_first_site_ra\":\"0x%08X\",\n  \"bail_first_wild_pc\":\"0x%08X\",\n"
            "  \"bail_first_frame\":%u,\n  \"bail_first_in_exc\":%u,\n  \"ra_tw_latched\":%u,\n"
            "  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n  \"ra_tw_prev_ra\":\"0x%08X\",\n"
            "  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n  \"ra_tw_sp\":\"0x%08X\",\n",
            unsigned{t1_count}, unsigned{t1_target}, t1_mode, (t1_mode >> 8) & 3u, (t1_mode >> 4) & 1u,
            static_cast<ull>(t1_fired), top_ra, top_pc, top_sp, top_gsp, static_cast<ull>(top_count),
            unique, g_bail_first_site_ra, g_bail_first_wild_pc, g_bail_first_frame,
            g_bail_first_in_exc, static_cast<unsigned>(g_ra_tw_latched), g_ra_tw_site, g_ra_tw_pc,
            g_ra_tw_prev_ra, g_ra_tw_frame, g_ra_tw_in_exc, g_ra_tw_sp) &&
      t.add("  \"vblank_raise_count\":%llu,\n  \"vblank_deliver_count\":%llu,\n  \"vblank_ack_count\":%llu,\n"
            "  \"irq_deliver_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
            "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
            "  \"bail_anomaly\":%llu,\n  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n"
            "  \"suppressed_freeze_events\":%u,\n  \"automatic_freeze_dump_limit\":%u,\n  \"fatal\":%s",
            static_cast<ull>(g_vblank_raise_count), static_cast<ull>(g_vblank_deliver_count),
            static_cast<ull>(g_vblank_ack_count), static_cast<ull>(g_irq_deliver_count),
            static_cast<ull>(debug_server_get_tcp_stall_ms()), static_cast<unsigned>(debug_server_get_tcp_drops()),
            static_cast<ull>(g_psx_bail_first), static_cast<ull>(g_psx_bail_resolved),
            static_cast<ull>(g_psx_bail_flattened), static_cast<ull>(g_psx_bail_anomaly),
            s_dump_policy.dumps_written, s_dump_policy.dumps_failed, s_dump_policy.suppressed,
            kAutomaticDumpLimit, fatal);
  return head;
}

}  // namespace

// One step of the watchdog, in a fixed order: sample, ring, verdict, perhaps a dump, then the
// heartbeat file. The ring is updated first so that a dump of this step includes its sample, and
// the file is last so that it reports the new dump counts.
void heartbeat_write() {
  HeartbeatSample s;
  (s_sampler ? s_sampler : machine_sample)(&s);
  s_ring[s_ring_head] = s;
  s_ring_head = (s_ring_head + 1) % kHeartbeatRing;
  if (s_ring_count < kHeartbeatRing) ++s_ring_count;

  uint32_t kind = kWedgeHealthy;
  // No verdict until a whole window has been collected; until then the step counts as healthy.
  if (s_ring_count >= kWedgeWindow) {
    const HeartbeatSample& cur = s_ring[(s_ring_head + kHeartbeatRing - 1) % kHeartbeatRing];
    // The head already points past the newest sample, so going back kWedgeWindow slots spans that
    // many samples, the newest included. Adding the ring size first keeps the index from going
    // negative.
    const HeartbeatSample& old = s_ring[(s_ring_head + kHeartbeatRing - kWedgeWindow) % kHeartbeatRing];
    kind = freeze_wedge_classify(old, cur);
  }
  s_last_kind = kind;
  if (freeze_dump_policy_observe(&s_dump_policy, kind, g_psx_fatal_reason != nullptr)) {
    s_last_wedge_kind.store(kind);
    const int ok = dump_now(s);
    // Must follow the grant in the same step: until the result is reported, pending_kind stays set
    // and the class is neither done nor retried.
    freeze_dump_policy_record_result(&s_dump_policy, ok);
    // Pruned only after a success, so failed attempts do not cost older dumps.
    if (ok) freeze_dump_prune(".", kKeptFreezeDumps);
  }

  platform::TextBuf t(s_heartbeat_buf, sizeof s_heartbeat_buf);
  // Without a complete header nothing is written, and the heartbeat file of an earlier step stays
  // in place.
  if (!add_heartbeat_header(t, s)) return;
  // Every piece below keeps the document whole: the ring ends where a
  // sample no longer fits, and the CPU text goes in only when it fits.
  t.add(",\n  \"ring\":[\n");
  for (int i = 0; i < s_ring_count; ++i) {
    char line[512];
    const bool last = i + 1 == s_ring_count;
    int len = format_sample(line, sizeof line, s_ring[ring_slot(i)], last ? "" : ",");
    if (len <= 0 || static_cast<size_t>(len) >= sizeof line) break;
    // Room for this sample, the list's end and the closing brace.
    if (t.room() < static_cast<size_t>(len) + 16) {
      // The last kept sample ends in a comma and a newline; both go and the newline returns,
      // leaving a valid end of list.
      if (i > 0) t.truncate(t.size() - 2), t.add("\n");  // drop the comma of the last kept sample
      break;
    }
    t.add_raw(line, static_cast<size_t>(len));
  }
  char cpu[kCpuTextBytes];
  const size_t cpu_len = hb_format_cpu_scratchpad(cpu, sizeof cpu);
  // The brackets around the CPU text take 8 bytes, within the 16 asked for. The list is closed in
  // either branch, with a comma only when the CPU text follows.
  if (t.room() >= cpu_len + 16) {
    t.add("  ],\n");
    t.add_raw(cpu, cpu_len);
    t.add("\n}\n");
  } else {
    t.add("  ]\n}\n");
  }
  platform::write_file_replacing(kHeartbeatFile, t.data(), t.size());
}

// Relaxed order is enough, since the watchdog only asks whether the number changed and reads no
// other data through it.
void freeze_heartbeat_modal_pass() { s_modal_passes.fetch_add(1, std::memory_order_relaxed); }

uint32_t freeze_heartbeat_last_kind() { return s_last_kind; }
const FreezeDumpPolicy* freeze_heartbeat_policy() { return &s_dump_policy; }

namespace {

void* heartbeat_thread(void*) {
  for (;;) {
    heartbeat_write();
    platform::sleep_ms(100);
  }
  return nullptr;
}

}  // namespace

// Call it from the thread whose stack the dumps should show, because the calling thread is the one
// registered for sampling. Returns 1 when the watchdog runs, also if an earlier call started it,
// and 0 when the thread cannot be created.
int freeze_heartbeat_start(const char* backend) {
  int expected = 0;
  if (!s_started.compare_exchange_strong(expected, 1)) return 1;
  // The backend name and the sampler registration have to be in place before the thread exists, as
  // its first step may already write a dump.
  if (backend && *backend) std::snprintf(s_backend, sizeof s_backend, "%s", backend);
  // Dumps of earlier runs (a fatal one among them) are bounded here.
  freeze_dump_prune(".", kKeptFreezeDumps);
  s_have_main_thread.store(platform::thread_sampler_register_current() ? 1 : 0);
  // The watchdog takes no signals: they belong to the threads that handle them.
  sigset_t all, old;
  // A new thread inherits the signal mask of its creator, so everything is blocked around
  // pthread_create and the caller's own mask is put back right after.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const bool ok = pthread_create(&thread, nullptr, heartbeat_thread, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!ok) {
    // Gives the start flag back so that a later call can try again.
    s_started.store(0);
    return 0;
  }
  // The loop has no exit and the thread is not joined; it ends with the process.
  pthread_detach(thread);
  return 1;
}

// Writes at most one fatal dump per run; the exchange lets a single caller through even if several
// threads fail together. The policy is neither asked nor told, so this dump is not limited by it
// and does not show in its counts.
void freeze_heartbeat_fatal_dump(const char* reason) {
  (void)reason;  // the last-run report carries the reason
  if (s_fatal_dumped.exchange(1) != 0) return;
  s_last_wedge_kind.store(kWedgeFatal);
  HeartbeatSample s;
  // Takes the real machine state even when a test sampler is set, and does not add the sample to
  // the ring, which belongs to the watchdog.
  machine_sample(&s);
  dump_now(s);
}

// Clears the ring, the policy, the file numbering and the one-time fatal flag. The sampler, the
// backend name and the started flag keep their values, and a running watchdog would go on using
// the ring meanwhile.
void freeze_heartbeat_reset_for_tests() {
  std::memset(s_ring, 0, sizeof s_ring);
  s_ring_head = s_ring_count = 0;
  s_dump_policy = FreezeDumpPolicy{};
  s_last_kind = 0;
  s_dump_sequence.store(0);
  s_fatal_dumped.store(0);
}

// Replaces the source of samples for heartbeat_write, so tests can feed chosen values; null brings
// machine_sample back.
void freeze_heartbeat_set_sampler_for_tests(void (*sampler)(HeartbeatSample*)) { s_sampler = sampler; }
