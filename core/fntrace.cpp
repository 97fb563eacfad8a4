// Every dispatched guest address passes here first: per-dispatch consumers
// in a fixed order, the diagnostic rings, armed function tracing, and the
// detection of the moment the boot reaches the game.
#include "core/fntrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "core/traps.h"
#include "diag/debug_server.h"
#include "diag/debug_state_hooks.h"
#include "diag/device_trace.h"
#include "diag/write_traces.h"
#include "disc/cdrom.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "platform/env.h"
#include "state/boot_state.h"

namespace {
// Ring length; it must stay a power of two because the index is the sequence number masked with
// size minus one. At 36 bytes an entry, the ring takes 144 MiB once allocated.
constexpr u32 kFnTraceSize = 4u << 20;
constexpr u32 kMaxArmed = 32;
}  // namespace

DispTailEntry g_disp_tail[128];
// Counts records written, not a slot: the newest entry is at (seq - 1) & 127, and before 128
// records the tail of the array is still empty.
u64 g_disp_tail_seq = 0;
SpDomEntry g_spdom_ring[512];
u64 g_spdom_seq = 0;
static u32 s_spdom_prev_sp = 0;
static std::unique_ptr<FnTraceEntry[]> g_fntrace_ring;
u64 g_fntrace_seq = 0;
static bool s_fntrace_held = false;  // a debug dump reads the ring across polls
static u32 s_arm_targets[kMaxArmed];
static u32 s_arm_count = 0;
static s32 s_arm_record_all = 0;
// -1 until the first dispatch reads the environment switch, then 0 or 1 for the rest of the run.
static s32 boot_all = -1;
static u32 s_game_entry_phys = 0;
static s32 s_game_started = 0;
static u64 s_last_flat = 0;
s32 g_insn_log_frozen = 0;

static platform::EnvSwitch s_fntrace_all{"PSX_FNTRACE_ALL", platform::EnvRule::kSetNotZero};

u32 parity_host_frame() { return static_cast<u32>(s_frame_count); }
u64 parity_host_cycle() { return psx_get_cycle_count(); }

// Drops the segment bits so that 0x80010000 and 0xA0010000 both match as 0x00010000, and rearms
// detection. An entry of 0 switches detection off.
void fntrace_set_game_range(u32 entry_pc, u32) {
  s_game_entry_phys = entry_pc & 0x1FFFFFFF;
  s_game_started = 0;
}

int fntrace_is_game_started() { return s_game_started; }

// Has no guard of its own, so a direct call repeats every step; fntrace_maybe_mark_game_started
// supplies the once-per-boot check.
void fntrace_mark_game_started(CPUState* ctx) {
  s_game_started = 1;
  dirty_ram_clear_image_baseline();
  memory_clear_low_boot_scratch();
  cdrom_notify_game_started();
  boot_state_trigger_capture(ctx);
}

void fntrace_maybe_mark_game_started(CPUState* ctx, u32 target) {
  if (s_game_started || s_game_entry_phys == 0) return;
  const bool at_entry = (target & 0x1FFFFFFF) == s_game_entry_phys;
  // Second way to detect the start: a target inside the registered text image counts even when the
  // entry address itself is not dispatched.
  const bool in_image = dirty_ram_text_image_registered() && psx_game_address_in_text(target) &&
                        psx_game_text_native_ok(target);
  if (at_entry || in_image) fntrace_mark_game_started(ctx);
}

// Compares whole addresses, segment bits included: arming 0x80010000 does not match a dispatch to
// 0x00010000.
static bool armed(u32 target) {
  for (u32 i = 0; i < s_arm_count; ++i)
    if (s_arm_targets[i] == target) return true;
  return false;
}

void fntrace_record(CPUState* ctx, u32 target) {
  const u32 sp = ctx->gpr[29], ra = ctx->gpr[31];
  mod_runtime_on_dispatch(target);
  if (__builtin_expect(g_dispatch_watch_armed != 0, 0)) debug_dispatch_watch(ctx, target);
  if (__builtin_expect(g_debug_server_live != 0, 0)) debug_fn_entry_note(ctx, target);
  g_disp_tail[g_disp_tail_seq & 127] = DispTailEntry{psx_get_cycle_count(), target, ra, sp};
  ++g_disp_tail_seq;
  // True when the upper halves differ, meaning the stack moved to another 64 KiB block. 0x801FFF00
  // to 0x801FFE00 gives 0x100 and is ignored; 0x801FFF00 to 0x8009F000 gives 0x160F00 and is
  // recorded.
  if ((sp ^ s_spdom_prev_sp) > 0xFFFF) {
    if (s_spdom_prev_sp != 0) {
      u32 tcb = psx_read_word(0x108);
      if (tcb != 0) tcb = psx_read_word(tcb & 0x1FFFFFFF);
      g_spdom_ring[g_spdom_seq & 511] = SpDomEntry{g_spdom_seq, psx_get_cycle_count(),
                                                   s_spdom_prev_sp, sp, target, ra, tcb,
                                                   static_cast<u32>(s_frame_count)};
      ++g_spdom_seq;
    }
    // Updated on block changes alone, so a record's prev_sp is the sp first seen in the old block,
    // not the last one used there.
    s_spdom_prev_sp = sp;
  }
  text_xlate_on_dispatch(ctx, target);
  if (parity_trace_is_armed()) parity_trace_record(0, target, ra, sp, target, parity_rw_cb, ctx);
  if (g_psx_bail_flattened != s_last_flat) {
    s_last_flat = g_psx_bail_flattened;
    psx_bail_record(g_debug_current_func_addr, sp, target, ra);
  }
  fntrace_maybe_mark_game_started(ctx, target);
  // Sampled before the freeze below, so the dispatch under 0x40 that sets the flag can still enter
  // the ring as its last entry.
  const s32 was_frozen = g_insn_log_frozen;
  if ((target & 0x1FFFFFFF) < 0x40) g_insn_log_frozen = 1;
  if (boot_all < 0) boot_all = s_fntrace_all.on() ? 1 : 0;
  if (!(boot_all || s_arm_record_all || armed(target)) || was_frozen || s_fntrace_held) return;
  if (!g_fntrace_ring) g_fntrace_ring = std::make_unique<FnTraceEntry[]>(kFnTraceSize);
  g_fntrace_ring[g_fntrace_seq & (kFnTraceSize - 1)] =
      FnTraceEntry{static_cast<u32>(s_frame_count), target, ra, ctx->gpr[4], ctx->gpr[5],
                   ctx->gpr[6], ctx->gpr[7], ctx->gpr[19], sp};
  ++g_fntrace_seq;
  // Calls into individually armed targets also get the wide call-focus snapshot.
  if (s_arm_count && armed(target)) call_focus_record(ctx, target);
}

// 0 clears the list and 0xFFFFFFFF records everything. Duplicates and targets beyond the 32nd are
// dropped silently.
void fntrace_arm(u32 pc) {
  if (pc == 0) return fntrace_arm_clear();
  if (pc == 0xFFFFFFFFu) {
    s_arm_record_all = 1;
    return;
  }
  if (armed(pc) || s_arm_count >= kMaxArmed) return;
  s_arm_targets[s_arm_count++] = pc;
}

void fntrace_arm_clear() {
  s_arm_count = 0;
  s_arm_record_all = 0;
}
u32 fntrace_arm_count() { return s_arm_count; }
u32 fntrace_arm_get(u32 i) { return i < s_arm_count ? s_arm_targets[i] : 0; }
// Rewinds the count but keeps the old entries, so readers must bound themselves by g_fntrace_seq.
void fntrace_clear() { g_fntrace_seq = 0; }
void fntrace_hold(bool on) { s_fntrace_held = on; }
const FnTraceEntry* fntrace_ring() { return g_fntrace_ring.get(); }

static bool is_sep(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

void fntrace_arm_from_env(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (v == nullptr) return;
  const char* p = v;
  while (*p) {
    if (is_sep(*p)) {
      ++p;
      continue;
    }
    if (std::tolower(static_cast<unsigned char>(p[0])) == 'a' &&
        std::tolower(static_cast<unsigned char>(p[1])) == 'l' &&
        std::tolower(static_cast<unsigned char>(p[2])) == 'l' && (p[3] == 0 || is_sep(p[3]))) {
      s_arm_record_all = 1;
      p += 3;
      continue;
    }
    char* end = nullptr;
    // Base 0 takes 0x as hex and a leading 0 as octal, so 80010000 without a prefix is decimal. A
    // parsed 0 clears whatever earlier tokens armed.
    const unsigned long long n = std::strtoull(p, &end, 0);
    if (end == p) {
      while (*p && !is_sep(*p)) ++p;
      continue;
    }
    fntrace_arm(static_cast<u32>(n));
    p = end;
    while (*p && !is_sep(*p)) ++p;
  }
}
