#include "diag/freeze_heartbeat.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "input/sio_diag.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"

namespace {

constexpr size_t kDumpBufferBytes = 64 * 1024;
constexpr size_t kCpuTextBytes = 6144;

const char s_backend[32] = "psx-runtime";
std::atomic<uint32_t> s_last_wedge_kind{0};
std::atomic<int> s_dump_in_progress{0};
std::atomic<uint32_t> s_dump_sequence{0};
std::atomic<int> s_fatal_dumped{0};
char s_dump_buffer[kDumpBufferBytes];  // used only by the holder of the dump claim

// One dump section per trace ring, with the number of entries it may hold.
struct DumpSection {
  const char* key;
  const char* cap_name;  // its name under "caps"
  uint32_t limit;
};
constexpr DumpSection kSections[] = {
    {"wtrace_all", "wtrace_all", 262144}, {"wtrace", "wtrace", 65536},
    {"frame_history", "frames", 3600},    {"sio_pc_trace", "sio_pc", 65536},
    {"thread_trace", "thread", 65536},    {"restore_trace", "restore", 65536},
    {"fn_entry", "fn_entry", 65536},      {"dirty_block", "dirty_block", 262144},
};

// Buffered output to a descriptor without stdio, so a crash handler can use it.
struct DumpWriter {
  int fd;
  size_t len = 0;
  bool error = false;

  void flush() {
    if (!error && !platform::write_fully(fd, s_dump_buffer, len)) error = true;
    len = 0;
  }
  void put(const char* s, size_t n) {
    while (n > 0 && !error) {
      if (len == kDumpBufferBytes) flush();
      size_t k = n < kDumpBufferBytes - len ? n : kDumpBufferBytes - len;
      std::memcpy(s_dump_buffer + len, s, k);
      len += k;
      s += k;
      n -= k;
    }
  }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char piece[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof piece) {
      error = true;
      return;
    }
    put(piece, static_cast<size_t>(n));
  }
};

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
  if (!buf || !backend || size == 0) return 0;
  int len = std::snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend, epoch, n);
  return len > 0 && static_cast<size_t>(len) < size ? 1 : 0;
}

namespace {
constexpr uint32_t kScratchpadBase = 0x1F800000;
constexpr uint32_t kScratchpadBytes = 1024;
constexpr uint32_t kRamBytes = 2u << 20;
constexpr uint32_t kOverlayPeekAddr = 0x80165000;

// Guest registers the peeks start from; 0 without a registered CPU.
uint32_t peek_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] & ~3u : 0; }
uint32_t peek_s0() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[16] & ~3u : 0; }
uint32_t ra_peek_start(uint32_t ra) { return ra < 32 ? ra : ra - 32; }
uint32_t s0_peek_start(uint32_t s0) { return s0 < 16 ? s0 : s0 - 16; }

const uint8_t* guest_bytes(uint32_t addr, uint32_t* len) {
  uint32_t phys = addr & 0x1FFFFFFF;
  const uint8_t* scratch = memory_get_scratchpad_ptr();
  const uint8_t* ram = memory_get_ram_ptr();
  if (phys >= kScratchpadBase && phys < kScratchpadBase + kScratchpadBytes) {
    uint32_t off = phys - kScratchpadBase;
    if (*len > kScratchpadBytes - off) *len = kScratchpadBytes - off;
    return scratch ? scratch + off : nullptr;
  }
  if ((addr & 0x1F800000) == 0) {
    uint32_t off = addr & 0x1FFFFF;
    if (*len > kRamBytes - off) *len = kRamBytes - off;
    return ram ? ram + off : nullptr;
  }
  return nullptr;
}
}  // namespace

bool diag_append_guest_peek(platform::TextBuf& t, uint32_t addr, uint32_t len) {
  const uint8_t* bytes = guest_bytes(addr, &len);
  if (!bytes) len = 0;
  size_t mark = t.size();
  if (t.add("{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", addr, static_cast<int>(len)) &&
      t.add_hex(bytes, len) && t.add("\"}"))
    return true;
  t.truncate(mark);  // whole or nothing
  return false;
}

uint32_t diag_guest_jal_target(uint32_t ra) {
  if (ra < 8) return 0;
  uint32_t site = ra - 8;
  uint32_t phys = site & 0x1FFFFFFF;
  const uint8_t* scratch = memory_get_scratchpad_ptr();
  const uint8_t* ram = memory_get_ram_ptr();
  const uint8_t* p = nullptr;
  if (phys >= kScratchpadBase && phys + 4 <= kScratchpadBase + kScratchpadBytes)
    p = scratch ? scratch + (phys - kScratchpadBase) : nullptr;
  else if (phys < 0x800000)  // RAM and its mirrors
    p = ram ? ram + (phys & 0x1FFFFF) : nullptr;
  if (!p) return 0;
  uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  uint32_t op = word >> 26;
  if (op != 2 && op != 3) return 0;
  return ((word * 4) & 0x0FFFFFFC) | (site & 0xF0000000);
}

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
  uint32_t ra = peek_ra(), s0 = peek_s0(), jal = diag_guest_jal_target(ra);
  size_t mark = t.size();
  bool ok = t.add(",\n  \"ram_peeks\":{\"ra\":") && diag_append_guest_peek(t, ra_peek_start(ra), 64) &&
            t.add(",\"s0\":") && diag_append_guest_peek(t, s0_peek_start(s0), 48) &&
            t.add(",\"jal_target\":") && diag_append_guest_peek(t, jal, jal ? 64 : 0) &&
            t.add(",\"overlay_80165000\":") && diag_append_guest_peek(t, kOverlayPeekAddr, 64) &&
            t.add("}");
  if (!ok) t.truncate(mark);
  return t.size();
}

int freeze_dump_write(long long epoch, uint64_t frame_count, uint64_t cycle_count,
                      uint64_t exception_reentry_blocks, uint32_t current_func,
                      uint32_t last_store_pc, uint32_t i_stat, uint32_t i_mask, int in_exception,
                      uint64_t total_checks, uint32_t dispatch_count, uint64_t exception_entries,
                      uint16_t joy_stat, uint16_t joy_ctrl, int card_active, int mc_max_state,
                      int tx_writes) {
  int expected = 0;
  if (!s_dump_in_progress.compare_exchange_strong(expected, 1)) return 0;
  uint32_t n = s_dump_sequence.fetch_add(1);
  char path[128];
  // Written beside the name and renamed over it, so a symlink planted at
  // the (predictable) name is replaced, never written through.
  platform::ReplacementFile file;
  if (!freeze_dump_format_path(path, sizeof path, s_backend, epoch, n) ||
      !platform::replacement_open(&file, path)) {
    s_dump_in_progress.exchange(0);
    return 0;
  }
  const int fd = file.fd;
  uint32_t kind = s_last_wedge_kind.load();
  DumpWriter w{fd};
  using ull = unsigned long long;
  // Interpreter, bail, debug-server and presentation counters start at 0
  // until their modules are linked.
  w.add("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
        "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
        "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
        "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n"
        "  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n"
        "  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
        s_backend, epoch, static_cast<ull>(frame_count), static_cast<ull>(cycle_count),
        current_func, last_store_pc, static_cast<ull>(total_checks), dispatch_count, in_exception,
        static_cast<ull>(exception_entries), static_cast<ull>(exception_reentry_blocks), joy_stat,
        joy_ctrl, card_active, i_stat, i_mask, mc_max_state, tx_writes);
  w.add("  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
        "  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
        "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
        "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
        "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n",
        0ull, 0ull, 0ull, 0ull, 0ull, 0u, 0ull, 0ull, 0ull, 0ull, 0u, 0, kind,
        freeze_wedge_kind_name(kind));
  w.add("  \"caps\":{");
  for (const DumpSection& s : kSections)
    w.add("%s\"%s\":%u", &s == kSections ? "" : ",", s.cap_name, s.limit);
  w.add("},\n");
  // The heartbeat ring and the trace rings are empty until those are built.
  w.add("  \"heartbeat_ring\":[\n  ],\n");
  for (const DumpSection& s : kSections) w.add("  \"%s\":[],\n", s.key);
  // Stack walks of the main thread belong to freezes seen from the
  // watchdog; a fatal dump (and, for now, every dump) carries none.
  w.add("  \"main_stack\":[],\n  \"main_stack_samples\":[]\n");
  char cpu[kCpuTextBytes];
  size_t cpu_len = hb_format_cpu_scratchpad(cpu, sizeof cpu);
  w.add(",\n");
  w.put(cpu, cpu_len);
  w.add("\n}\n");
  w.flush();
  bool ok = !w.error;
  if (ok) ok = platform::replacement_commit(&file);
  else platform::replacement_abandon(&file);
  s_dump_in_progress.exchange(0);
  return ok ? 1 : 0;
}

void freeze_heartbeat_fatal_dump(const char* reason) {
  (void)reason;  // the last-run report carries the reason
  if (s_fatal_dumped.exchange(1) != 0) return;
  s_last_wedge_kind.store(kWedgeFatal);
  // Counters of the core's freeze getter read 0 until that service exists.
  u16 joy_stat = 0, joy_ctrl = 0;
  int card_active = 0;
  sio_get_freeze_diag(nullptr, nullptr, &joy_stat, &joy_ctrl, &card_active);
  freeze_dump_write(static_cast<long long>(std::time(nullptr)), s_frame_count,
                    psx_get_cycle_count(), 0, g_debug_current_func_addr, g_debug_last_store_pc,
                    i_stat, i_mask, psx_get_in_exception(), 0, 0, 0, joy_stat, joy_ctrl,
                    card_active, sio_get_mc_max_state(), static_cast<int>(sio_get_tx_writes()));
}
