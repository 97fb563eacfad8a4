/*
 * Builds one JSON document about the host fault, the guest's CPU and memory and the recent
 * dispatches, and puts it in place of psx_last_run_report.json. psx_crash_trace_dump_prepare runs
 * first, on the main thread, to map the buffers and record that thread's stack bounds.
 * psx_crash_trace_dump then lets each add_ function append its section to one TextBuf over the
 * shared buffer. The sections carry their own commas and braces, so their order is part of the
 * format. The file is written twice, before and after the long stack scan, so a fault in the scan
 * still leaves a report.
 */
#include "diag/last_run_report.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_loader.h"
#include "diag/crash_support_rings.h"
#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "diag/freeze_heartbeat.h"
#include "platform/file_util.h"
#include "platform/modules.h"
#include "platform/stack_walk.h"
#include "platform/text_buf.h"
#include "render_gl/vblank_diag.h"

#ifndef KORVALITH_REVISION
#define KORVALITH_REVISION "unknown"
#endif

namespace {

using platform::TextBuf;

constexpr size_t kReportBytes = 8u << 20;  // text never passes this minus 1
constexpr size_t kMapsBytes = 512u << 10;  // /proc/self/maps snapshot
constexpr const char* kReportFile = "psx_last_run_report.json";
// Joined from adjacent literals at compile time, so KORVALITH_REVISION must be defined as a quoted
// string. The date and time are those of compiling this source, not of linking the program.
constexpr const char* kBuild = KORVALITH_REVISION " (" __DATE__ " " __TIME__ ")";
// A slot is eight bytes, so the scan looks at no more than 4096 bytes from the stack pointer up.
constexpr int kStackScanSlots = 512;
constexpr int kStackScanEntries = 24;
constexpr int kBacktraceFrames = 64;
constexpr int kNativeRuns = 256;
constexpr int kNativeHistogram = 24;
// Limits the return addresses accepted, not the stack slots read.
constexpr int kNativeMaxFrames = 300000;
constexpr u64 kUnknownTail = 50;

char* s_buf = nullptr;
char* s_maps = nullptr;
// Stack of the thread that installed the handlers (the main thread).
uintptr_t s_main_stack_lo = 0, s_main_stack_hi = 0;
// 0 until the bounds above are recorded, so it also tells whether they can be used.
pid_t s_main_tid = 0;

// Maps both buffers in one piece, the report text first and the maps snapshot behind it. Later
// calls return at once, so the crash path maps memory only when the prepare step did not.
bool ensure_buffers() {
  if (s_buf) return true;
  // mmap, not malloc: this may run inside a crash handler.
  void* m = ::mmap(nullptr, kReportBytes + kMapsBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  // s_buf is what the test at the top looks at, so it is set last, when s_maps already has its
  // value.
  s_maps = static_cast<char*>(m) + kReportBytes;
  s_buf = static_cast<char*>(m);
  return true;
}

// UTC "%Y-%m-%dT%H:%M:%SZ" without the locale machinery of strftime.
void format_utc(int64_t t, char* out, size_t size) {
  // Division truncates toward zero, so a time before 1970 leaves negative seconds and has to
  // borrow a day: t = -1 gives day -1 and second 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Shifts day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day is the
  // last day of its year, and the month lengths follow one formula.
  days += 719468;  // civil-from-days, era based
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  // The year within the 400-year era, with the leap days taken out before dividing. For 2000-02-29
  // the shifted day is 730484, so era is 4, doe 146096, yoe 399 and doy 365.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. With doy 365, mp is 11 and d is 365 - 337 + 1 = 29.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one added: 399 + 1600
  // + 1 = 2000.
  int64_t y = yoe + era * 400 + (m <= 2);
  std::snprintf(out, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
}

// Returns a pointer into path itself, or to an empty literal for null, so nothing has to be freed
// and the result lives as long as path.
const char* base_name(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Escaped module file name and readable symbol of an address.
struct Where {
  // Stays 0 when the lookup fails; the callers test it before they subtract it from an address.
  uintptr_t base = 0;
  char module[520] = {0};
  char symbol[512] = {0};
};

// Fills w from the symbol lookup, or leaves its zeroed defaults when no module is found. The texts
// come out escaped and can go straight between JSON quotes.
void where_is(uintptr_t addr, bool full_path, Where* w) {
  platform::SymbolInfo si;
  if (!platform::lookup_symbol(reinterpret_cast<void*>(addr), &si)) return;
  w->base = si.module_base;
  platform::escape_json_text(full_path ? si.module : base_name(si.module), w->module,
                             sizeof w->module, platform::ControlChars::kDrop);
  char raw[512];
  // Demangling needs the raw symbol, so the escaping comes after it.
  platform::demangle_name(si.symbol, raw, sizeof raw);
  platform::escape_json_text(raw, w->symbol, sizeof w->symbol, platform::ControlChars::kDrop);
}

// The recorded bounds hold for one thread only. On another thread, or before the prepare step,
// this returns false and leaves lo and hi untouched, so callers set them to 0 first.
bool stack_bounds_for_this_thread(uintptr_t* lo, uintptr_t* hi) {
  if (s_main_tid == 0 || ::gettid() != s_main_tid) return false;
  *lo = s_main_stack_lo;
  *hi = s_main_stack_hi;
  return true;
}

// Opens the document's outer object, which add_tails closes. Free text such as the reason is
// escaped into local arrays first, since a quote in it would break the JSON.
void add_header(TextBuf& t, const char* reason) {
  char esc_reason[384];
  platform::escape_json_text(reason && *reason ? reason : "(unknown)", esc_reason,
                             sizeof esc_reason, platform::ControlChars::kDrop);
  char esc_unsupported[128];
  platform::escape_json_text(g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason
                                                                 : "(none)",
                             esc_unsupported, sizeof esc_unsupported, platform::ControlChars::kDrop);
  char stamp[64] = "";
  format_utc(static_cast<int64_t>(std::time(nullptr)), stamp, sizeof stamp);
  // Null means not degraded; it gives the flag 0 and an empty reason.
  const char* degraded = autocompile_degraded_reason();
  char esc_degraded[720];
  platform::escape_json_text(degraded ? degraded : "", esc_degraded, sizeof esc_degraded,
                             platform::ControlChars::kDrop);
  t.add("{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"autocompile_degraded\": %d,\n"
        "  \"autocompile_degraded_reason\": \"%s\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n"
        "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n"
        "  \"last_store_pc\": \"0x%08X\",\n  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n"
        "    \"pc\": \"0x%08X\",\n    \"insn\": \"0x%08X\",\n    \"reason\": \"%s\",\n"
        "    \"block_entry\": \"0x%08X\",\n    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n"
        "    \"insns_into_block\": %u\n  },\n",
        esc_reason, psx_crash_trace_exit_origin(), degraded ? 1 : 0, esc_degraded, kBuild, stamp,
        static_cast<unsigned long long>(s_frame_count), static_cast<int>(g_psx_dispatch_depth),
        g_debug_current_func_addr,
        g_debug_last_store_pc, static_cast<unsigned long long>(g_dirty_ram_unsupported_midblock),
        g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, esc_unsupported,
        g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
        g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns);
}

// Lists stack words that point into the code of loaded modules, as a rough call trail that needs
// no unwind data. Stale words left from earlier calls can show up too.
void add_stack_scan(TextBuf& t, uintptr_t sp, const platform::MapSnapshot& maps) {
  t.add("    \"stack_scan\": [");
  int entries = 0;
  // Rounds down to an eight-byte slot: a pointer ending in 0x1234 starts at 0x1230.
  uintptr_t slot = sp & ~uintptr_t{7};
  for (int i = 0; i < kStackScanSlots && entries < kStackScanEntries; ++i, slot += 8) {
    uint64_t v;
    // The read goes through the safe reader because the stack pointer may be bad. The first slot
    // that cannot be read ends the scan.
    if (platform::read_memory_safely(&v, reinterpret_cast<void*>(slot), 8) != 8) break;
    platform::MapSnapshot::Entry e;
    // Small numbers are dropped before the map lookup. The test for a leading slash leaves out
    // anonymous memory and bracketed names such as [vdso].
    if (v <= 0xFFFF || !maps.find(static_cast<uintptr_t>(v), &e) || !e.executable ||
        e.path_len == 0 || e.path[0] != '/')
      continue;  // only code of a loaded module counts
    Where w;
    where_is(static_cast<uintptr_t>(v), false, &w);
    if (!w.base) continue;
    t.add("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", entries ? "," : "", w.module,
          static_cast<unsigned long long>(v - w.base));
    // Counts printed entries only, so it decides both the comma and the limit.
    ++entries;
  }
  t.add("\n    ],\n");
}

// The unwinder's walk of the faulting thread, from the faulting function
// outwards; symbol names need the executable's exported symbols (-rdynamic).
void add_backtrace(TextBuf& t, uintptr_t pc) {
  // The 16 extra places leave room for the handler's own frames, which come before the faulting
  // function and are skipped below.
  void* frames[kBacktraceFrames + 16];
  int n = platform::capture_stack(frames, kBacktraceFrames + 16);
  int from = platform::find_frame(frames, n, pc);
  // When the walk does not contain pc, the list starts at the innermost frame, and the reporting
  // functions are then in it.
  if (from < 0) from = 0;
  t.add("    \"backtrace\": [");
  for (int i = from, k = 0; i < n && k < kBacktraceFrames; ++i, ++k) {
    uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
    Where w;
    where_is(a, false, &w);
    t.add("%s\n      {\"addr\": \"0x%llX\", \"module\": \"%s\", \"offset\": \"0x%llX\", \"symbol\": \"%s\"}",
          k ? "," : "", static_cast<unsigned long long>(a), w.module,
          static_cast<unsigned long long>(w.base ? a - w.base : 0), w.symbol);
  }
  // The second brace closes the "seh" object that add_fault opened, so this must be the last part
  // of it.
  t.add("\n    ]\n  },\n");
}

// Opens the "seh" object and leaves it to add_stack_scan and then add_backtrace to go on and
// finish it.
void add_fault(TextBuf& t, const PsxCrashException* ex, const platform::MapSnapshot& maps) {
  const greg_t* g = ex->context ? ex->context->uc_mcontext.gregs : nullptr;
  // Without a saved context every register reads as 0, and the section keeps its shape.
  auto reg = [&](int r) { return g ? static_cast<unsigned long long>(g[r]) : 0ull; };
  uintptr_t pc = static_cast<uintptr_t>(reg(REG_RIP));
  const char* access = "?";
  unsigned long long fault_addr = 0;
  if (ex->signal == SIGSEGV) {  // the access violation of this host
    unsigned long long err = reg(REG_ERR);  // page-fault error code
    // Bit 4 of the x86 error code marks an instruction fetch and bit 1 a write: 0x14 gives
    // execute, 0x6 write, 0x4 read. The fetch is tested first.
    access = (err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read";
    fault_addr = ex->info ? reinterpret_cast<uintptr_t>(ex->info->si_addr) : 0;
  }
  uintptr_t stack_lo = 0, stack_hi = 0;
  // The result is not needed: off the main thread both bounds stay 0 and are printed so.
  stack_bounds_for_this_thread(&stack_lo, &stack_hi);
  // The stack grows down, so "stack_base" is the high end and "stack_limit" the low one.
  t.add("  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"%016llX\",\n    \"access\": \"%s\",\n"
        "    \"fault_addr\": \"0x%016llX\",\n    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n"
        "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n",
        static_cast<unsigned long>(ex->signal), static_cast<unsigned long long>(pc), access,
        fault_addr, reg(REG_RIP), reg(REG_RSP), static_cast<unsigned long long>(stack_hi),
        static_cast<unsigned long long>(stack_lo));
  t.add("    \"thread_id\": %lu,\n    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\","
        "\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\",\"r9\":\"0x%llX\"},\n",
        static_cast<unsigned long>(::gettid()), reg(REG_RAX), reg(REG_RCX), reg(REG_RDX),
        reg(REG_R8), reg(REG_R9));
  Where w;
  where_is(pc, true, &w);
  // When no module holds pc, the offset field carries the plain address, so the value is not lost.
  t.add("    \"module\": \"%s\",\n    \"module_base\": \"%016llX\",\n    \"module_offset\": \"0x%llX\",\n"
        "    \"symbol\": \"%s\",\n",
        w.module, static_cast<unsigned long long>(w.base),
        static_cast<unsigned long long>(w.base ? pc - w.base : pc), w.symbol);
  add_stack_scan(t, static_cast<uintptr_t>(reg(REG_RSP)), maps);
  add_backtrace(t, pc);
}

void add_cpu(TextBuf& t) {
  const CPUState* cpu = debug_cpu_ptr;
  // The key is written even without a CPU, so readers find "cpu" in each report.
  if (!cpu) {
    t.add("  \"cpu\": null,\n");
    return;
  }
  uint32_t sr = cpu->cop0[kCop0Sr];
  t.add("  \"cpu\": {\n");
  // iec is bit 0 of the status register, the current interrupt enable; im2 is bit 10, the mask bit
  // of the hardware interrupt line. An sr of 0x00000401 gives 1 for both.
  t.add("    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n    \"sr\": \"0x%08X\",\n"
        "    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"iec\": %u,\n    \"im2\": %u,\n"
        "    \"gpr\": [",
        cpu->pc, cpu->hi, cpu->lo, sr, cpu->cop0[kCop0Cause], cpu->cop0[kCop0Epc], sr & 1u,
        (sr >> 10) & 1u);
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
  t.add("]\n  },\n");
}

// Shows guest memory around the places most telling after a crash: the return address, s0 and the
// call that ra came from. Without a CPU both registers count as 0.
void add_ram_peeks(TextBuf& t) {
  const CPUState* cpu = debug_cpu_ptr;
  uint32_t ra = cpu ? cpu->gpr[31] & ~3u : 0;
  uint32_t s0 = cpu ? cpu->gpr[16] & ~3u : 0;
  t.add("  \"ram_peeks\": {");
  // The window starts 32 bytes before ra, to show the code leading up to the call: ra 0x80010048
  // gives 0x80010028 to 0x80010067. Below 32 it starts at ra itself, as the subtraction would
  // wrap. The && skips the peek when its key did not fit.
  t.add("\"ra\":") && diag_append_guest_peek(t, ra < 32 ? ra : ra - 32, 64);
  t.add(",\"s0\":") && diag_append_guest_peek(t, s0 < 16 ? s0 : s0 - 16, 48);
  if (uint32_t jal = diag_guest_jal_target(ra)) {
    t.add(",\"jal_target\":") && diag_append_guest_peek(t, jal, 64);
  } else {
    // Same shape as a real peek with length 0, so the key is there when ra does not follow a jump.
    t.add(",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
  }
  t.add(",\"overlay_80165000\":") && diag_append_guest_peek(t, 0x80165000u, 64);
  const uint8_t* scratch = memory_get_scratchpad_ptr();
  t.add(",\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":%d,\"hex\":\"", scratch ? 1024 : 0);
  if (scratch) t.add_hex(scratch, 1024);
  t.add("\"}");
  t.add("},\n");
}

// The overlay pipeline is not linked yet: its fields other than the
// function in progress read as the start values.
void add_guest_state(TextBuf& t) {
  add_cpu(t);
  add_ram_peeks(t);
  t.add("  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n"
        "    \"resimulating\": %d,\n    \"loads_allowed\": %d,\n    \"active\": %d,\n"
        "    \"valid_count\": %d,\n    \"registered\": %d,\n    \"regions_checked\": %d,\n"
        "    \"last_crc\": \"0x%08X\",\n    \"last_file_found\": %d,\n    \"loads\": %u,\n"
        "    \"invalidations\": %u,\n    \"revalidations\": %u,\n    \"stale_blocked\": %llu,\n"
        "    \"disp_native\": %llu,\n    \"disp_interp\": %llu\n  },\n",
        overlay_loader_get_inprogress(), 0, 0, 1, 0, 0, 0, 0, 0u, 0, 0u, 0u, 0u, 0ull, 0ull, 0ull);
  // Read once, so that the total, the count and the ring positions below agree with one another.
  const u32 recent = g_psx_recent_fn_i;
  const u32 recent_count = recent < 64 ? recent : 64;
  t.add("  \"recursion_func\": \"0x%08X\",\n  \"recent_fn\": {\n    \"total\": %u,\n    \"count\": %d,\n"
        "    \"addrs\": [",
        g_psx_recursion_func, recent, static_cast<int>(recent_count));
  // Oldest first. With 70 calls recorded, count is 64 and the slots run from 6 through 63 and on
  // to 5.
  for (u32 i = 0; i < recent_count; ++i)
    t.add("%s\"0x%08X\"", i ? "," : "", g_psx_recent_fn[(recent - recent_count + i) % 64]);
  t.add("]\n  },\n");
  // The interpreter's re-entry and call-depth probes are not built yet.
  static char profile[48 * 1024];
  // Both profiles use the one static buffer, so this text must be in t before the next call
  // overwrites it. Being static, it takes no 48 KiB from the stack of a crash handler.
  if (stack_profile_json(profile, 24576) > 0) t.add("  \"stack_profile\": %s,\n", profile);
  if (ce_profile_json(profile, sizeof profile) > 0) t.add("  \"ce_profile\": %s,\n", profile);
}

// True when the bytes before v encode a call whose return address is v.
bool follows_call(uintptr_t v) {
  unsigned char b[6];
  // Six bytes cover the longest form tested below. If they cannot be read, v does not count as a
  // return address.
  if (platform::read_memory_safely(b, reinterpret_cast<void*>(v - 6), 6) != 6) return false;
  // b[5] is the byte at v-1, b[0] at v-6.
  if (b[1] == 0xE8) return true;                                   // call rel32
  if (b[0] == 0xFF && b[1] == 0x15) return true;                   // call [rip+disp32]
  // Two-byte forms: FF D0 to FF D7 call through a register, FF 10 to FF 17 through memory. A
  // prefix byte before FF does not matter, because the match is made from the end.
  if (b[4] == 0xFF && ((b[5] >= 0xD0 && b[5] <= 0xD7) || (b[5] >= 0x10 && b[5] <= 0x17)))
    return true;                                                   // call reg / [reg]
  if (b[3] == 0xFF && b[4] >= 0x50 && b[4] <= 0x57) return true;   // call [reg+disp8]
  return false;
}

// Scans the stack for return addresses into the executable's code, from
// the fault's stack pointer or from here, and lists them as runs.
void add_native_stack(TextBuf& t, const PsxCrashException* ex, const platform::MapSnapshot& maps) {
  // The module base turns addresses into offsets that stay the same from run to run; the text
  // range decides which stack words can be return addresses at all.
  uintptr_t base = 0, text_lo = 0, text_hi = 0;
  Dl_info self;
  if (::dladdr(reinterpret_cast<void*>(&psx_crash_trace_dump), &self))
    base = reinterpret_cast<uintptr_t>(self.dli_fbase);
  platform::MapSnapshot::Entry text;
  // Looks up this program's own code through the address of one of its functions. If that fails,
  // text_lo stays 0 and the scan is skipped, leaving empty lists.
  if (maps.find(reinterpret_cast<uintptr_t>(&psx_crash_trace_dump), &text) && text.executable) {
    text_lo = text.lo;
    text_hi = text.hi;
  }
  t.add("  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
        "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
        static_cast<unsigned long long>(base), static_cast<unsigned long long>(text_lo - base),
        static_cast<unsigned long long>(text_hi - base));

  uint32_t hist_rva[kNativeHistogram];
  uint32_t hist_n[kNativeHistogram];
  // total counts each accepted address, runs the printed groups and hist_count the distinct
  // addresses kept, so the three can differ widely.
  int hist_count = 0, total = 0, runs = 0;
  uint32_t run_rva = 0;
  int run_n = 0;
  // Prints the pending run. Equal neighbours share one entry, so deep recursion stays short: A A A
  // B becomes A with n 3 and B with n 1.
  auto emit_run = [&]() {
    // After 256 runs nothing more is printed, while the total and the histogram go on counting.
    if (run_n == 0 || runs >= kNativeRuns) return;
    Where w;
    where_is(base + run_rva, false, &w);
    t.add("%s{\"rva\":\"0x%X\",\"n\":%d,\"symbol\":\"%s\"}", runs ? "," : "", run_rva, run_n, w.symbol);
    ++runs;
  };

  if (text_lo != 0) {
    volatile uintptr_t here = 0;
    // The fault's stack pointer leads to the frames that crashed. Without a context, the address
    // of a local marks the current depth instead.
    uintptr_t slot = ex && ex->context
                         ? static_cast<uintptr_t>(ex->context->uc_mcontext.gregs[REG_RSP]) & ~uintptr_t{7}
                         : reinterpret_cast<uintptr_t>(&here) & ~uintptr_t{7};
    uintptr_t lo = 0, hi = 0;
    // The bounds serve only when the start lies inside them. A start elsewhere, as on another
    // thread, leaves the scan to run until memory cannot be read.
    bool bounded = stack_bounds_for_this_thread(&lo, &hi) && slot >= lo && slot < hi;
    uint64_t chunk[512];
    while (total < kNativeMaxFrames) {
      size_t want = sizeof chunk;
      if (bounded && hi - slot < want) want = hi - slot;  // stop at the stack's base
      // Reached with want at 0 when the last full chunk ended exactly at the top of the stack.
      if (want < 8) break;
      size_t got = platform::read_memory_safely(chunk, reinterpret_cast<void*>(slot), want);
      // A short read still has its whole words examined; the test after the inner loop then ends
      // the scan.
      size_t slots = got / 8;
      for (size_t i = 0; i < slots && total < kNativeMaxFrames; ++i) {
        uintptr_t v = static_cast<uintptr_t>(chunk[i]);
        // The margin of 7 keeps the six bytes that follows_call reads inside the text. The range
        // test comes first, so ordinary data costs no extra read.
        if (v < text_lo + 7 || v >= text_hi || !follows_call(v)) continue;
        uint32_t rva = static_cast<uint32_t>(v - base);
        ++total;
        int h = 0;
        while (h < hist_count && hist_rva[h] != rva) ++h;
        // The histogram keeps the first 24 distinct addresses in the order met, not the 24 most
        // frequent. Later ones count only in the total.
        if (h < hist_count) {
          ++hist_n[h];
        } else if (hist_count < kNativeHistogram) {
          hist_rva[hist_count] = rva;
          hist_n[hist_count++] = 1;
        }
        if (run_n && rva == run_rva) {
          ++run_n;
        } else {
          emit_run();
          run_rva = rva;
          run_n = 1;
        }
      }
      if (got < sizeof chunk) break;  // the stack's base, or the next page is not mapped
      slot += sizeof chunk;
    }
    // The last run has no differing address after it to trigger its printing.
    emit_run();
  }
  t.add("],\n    \"total_frames\": %d,\n    \"runs_emitted\": %d,\n    \"histogram\": [", total, runs);
  for (int h = 0; h < hist_count; ++h)
    t.add("%s{\"rva\":\"0x%X\",\"n\":%u}", h ? "," : "", hist_rva[h], hist_n[h]);
  t.add("]\n  },\n");
}

// Writes the three histories and closes the document. Each sequence number is read once, so the
// total and the entries below it match.
void add_tails(TextBuf& t) {
  using ull = unsigned long long;
  const u64 dispatches = crash_trace_dispatch_seq_get();
  const int dispatch_count = static_cast<int>(dispatches < 256 ? dispatches : 256);
  t.add("  \"dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"addrs\": [",
        static_cast<ull>(dispatches), dispatch_count);
  // Oldest first: after 300 dispatches the entries are numbers 44 to 299.
  for (int i = 0; i < dispatch_count; ++i)
    t.add("%s\"0x%08X\"", i ? "," : "",
          crash_trace_dispatch_ring_get(static_cast<u32>(dispatches - dispatch_count + i)));
  t.add("]\n  },\n");

  const u64 unknown = crash_trace_unknown_seq_get();
  const int unknown_count = static_cast<int>(unknown < kUnknownTail ? unknown : kUnknownTail);
  t.add("  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
        static_cast<ull>(unknown), unknown_count);
  // Same order as above, with at most 50 entries: of 120 records, numbers 70 to 119 are shown.
  for (int i = 0; i < unknown_count; ++i) {
    UnknownDispatchRecord r;
    crash_trace_unknown_get(&r, unknown - unknown_count + i);
    t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
          "\"a1\":\"0x%08X\",\"frame\":%u}",
          i ? "," : "", static_cast<ull>(r.seq), r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
  }
  t.add("]\n  },\n");

  // Only the latest block record is kept, so the count is 0 or 1 whatever the total.
  const u64 blocks = g_dirty_ram_block_log_seq;
  t.add("  \"dirty_block_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
        static_cast<ull>(blocks), blocks ? 1 : 0);
  if (blocks) {
    const DirtyBlockLogRecord& b = g_dirty_ram_block_log;
    t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"frame\":%u}",
          static_cast<ull>(b.seq), b.target, b.ra, b.a0, b.a1, b.frame);
  }
  // No comma here: this is the last member of the outer object.
  t.add("]\n  }\n");
  t.add("}\n");
}

// A fresh file renamed over the name: a symlink planted at the report's
// name is replaced, never written through.
int write_whole(const char* text, size_t len) {
  platform::ReplacementFile f;
  if (!platform::replacement_open(&f, kReportFile)) return 0;
  // The new file takes the report's name only at commit, so a failed write leaves the earlier
  // report as it was.
  if (!platform::write_fully(f.fd, text, len)) {
    platform::replacement_abandon(&f);
    return -1;
  }
  return platform::replacement_commit(&f) ? 0 : -1;
}

}  // namespace

// Call it on the main thread while the program is healthy: it records the stack of whichever
// thread runs it.
void psx_crash_trace_dump_prepare() {
  ensure_buffers();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      s_main_stack_lo = reinterpret_cast<uintptr_t>(addr);
      // The stack address given is the lowest one, so the sum is one past the highest byte.
      s_main_stack_hi = s_main_stack_lo + size;
      // Set only once the bounds are known, since it is what makes them count as valid.
      s_main_tid = ::gettid();
    }
    pthread_attr_destroy(&attr);
  }
}

int psx_crash_trace_dump(const char* reason, const PsxCrashException* exception) {
  if (!ensure_buffers()) return 0;
  platform::MapSnapshot maps;
  // Loaded once, before any section; the fault's stack scan and the native stack scan both look
  // addresses up in it.
  maps.load(s_maps, kMapsBytes);
  TextBuf t(s_buf, kReportBytes);
  add_header(t, reason);
  // A dump without an exception has no "seh" key at all.
  if (exception) add_fault(t, exception, maps);
  add_guest_state(t);

  // First write: a complete document even if the stack scan below faults.
  size_t before_stack = t.size();
  t.add("  \"native_stack\": null\n}\n");
  write_whole(t.data(), t.size());
  t.truncate(before_stack);

  add_native_stack(t, exception, maps);
  add_tails(t);
  // Replaces the first version with the full one.
  return write_whole(t.data(), t.size());
}
