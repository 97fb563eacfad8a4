// A thin native layer in front of the translated BIOS: it can skip the
// shell (the boot intro) once, run the kernel's event calls B(07h)..B(0Dh)
// natively, and records every A0/B0/C0 call in a ring.
#include "core/bios_hle.h"

#include <algorithm>
#include <memory>

#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"

namespace {
constexpr u32 kRingSize = 16384;
// How many of the newest ring entries a call is compared with before it gets an entry of its own.
constexpr u32 kMergeWindow = 8;
constexpr u32 kEventTablePtr = 0xA0000120, kEventTableSize = 0xA0000124;
constexpr u32 kEventBlockBytes = 28;
constexpr u32 kMaxEventBlocks = 4096;
constexpr u32 kEvFree = 0, kEvWaiting = 0x1000, kEvActive = 0x2000, kEvDelivered = 0x4000;
constexpr u32 kModeCall = 0x1000, kModeMark = 0x2000;
constexpr u32 kV0 = 2, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT1 = 9, kRa = 31;
}  // namespace

int (*g_psx_bios_hle_hook)(CPUState* ctx, u32 target) = nullptr;

static s32 s_call_hle_on = 0;
static s32 s_boot_skip_on = 0;
static s32 s_shell_skipped = 0;
// Allocated by the first recorded call, so it stays null until then.
static std::unique_ptr<BiosHleRingEntry[]> s_ring;
// Counts entries ever appended, not calls: a merged repeat does not advance it. The slot is this
// number modulo kRingSize.
static u64 s_ring_seq = 0;

// Pure decision with no side effects; the result is use, skip, and a flag for each that was wanted
// but the image cannot provide. HLE requested alone, with a game entry and both image addresses
// present, gives {1, 1, 0, 0}: HLE implies the skip unless keep_intro is set, and fast_boot
// overrides keep_intro.
BiosHlePlan psx_bios_hle_plan(const BiosHlePlanInput& in) {
  const s32 use = in.hle_requested && in.image_has_deliver_anchor;
  const s32 unavailable = in.hle_requested && !in.image_has_deliver_anchor;
  if (in.hle_requested && in.keep_intro && !in.fast_boot) return {use, 0, unavailable, 0};
  if (!in.hle_requested && !in.fast_boot) return {0, 0, 0, 0};
  const s32 skip = in.game_entry_configured && in.image_has_shell_entry;
  const s32 skip_unavailable = in.game_entry_configured && !in.image_has_shell_entry;
  return {use, skip, unavailable, skip_unavailable};
}

static int hook_thunk(CPUState* ctx, u32 target) { return bios_hle_dispatch(ctx, target); }

void psx_bios_hle_configure(int use_hle, int boot_skip) {
  int skip = 0;
  int (*hook)(CPUState*, u32) = nullptr;
  // Native calls need the anchor because DeliverEvent uses it as the return address for event
  // handlers. Without it the request drops to the else branch, where the boot skip can still be
  // enabled by itself.
  if (use_hle && psx_bios_image.deliver_event_anchor != 0) {
    s_call_hle_on = 1;
    hook = hook_thunk;
    skip = boot_skip && psx_bios_image.shell_entry != 0;
  } else {
    s_call_hle_on = 0;
    if (boot_skip && psx_bios_image.shell_entry != 0) {
      skip = 1;
      hook = hook_thunk;
    }
  }
  s_boot_skip_on = skip;
  // Each configure re-arms the one-time shell skip.
  s_shell_skipped = 0;
  g_psx_bios_hle_hook = hook;
}

s32 psx_bios_hle_enabled() { return s_call_hle_on; }
s32 psx_bios_hle_boot_skip_enabled() { return s_boot_skip_on; }
// Stays true after the shell was skipped, until the game itself has started.
s32 psx_bios_hle_boot_turbo_active() { return s_boot_skip_on && !fntrace_is_game_started(); }
const char* psx_bios_hle_backend_name() {
  return s_call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

u64 psx_hle_ring_seq() { return s_ring_seq; }

void psx_hle_ring_clear() {
  if (s_ring) std::fill_n(s_ring.get(), kRingSize, BiosHleRingEntry{});
  s_ring_seq = 0;
}

const BiosHleRingEntry* psx_hle_ring_entry(u64 i) {
  // The bound test comes first so the unsigned subtraction cannot wrap. With s_ring_seq at 20000,
  // entries 3616 to 19999 are still held; older ones were overwritten.
  if (!s_ring || i >= s_ring_seq || s_ring_seq - i > kRingSize) return nullptr;
  return &s_ring[i % kRingSize];
}

static void hle_record(u32 vector, u32 function, CPUState* ctx, u32 result, u8 kind) {
  if (!s_ring) s_ring = std::make_unique<BiosHleRingEntry[]>(kRingSize);
  u32 tcb = 0;
  const u32 cell = ctx->read_word(0xA0000108);
  // The mask ignores the top three segment bits and accepts only the low 2 MB: 0x80001000 passes,
  // 0xBFC00000 does not. A rejected or zero pointer records tcb as 0.
  if (cell != 0 && (cell & 0x1FE00000) == 0) tcb = ctx->read_word(cell);
  const u8 in_exc = static_cast<u8>(psx_get_in_exception() != 0);
  const u64 now = psx_get_cycle_count();
  const u32* g = ctx->gpr;
  // Near the start there are fewer entries than the window, and the clamp keeps s_ring_seq - k
  // from going below zero.
  const u64 back = s_ring_seq < kMergeWindow ? s_ring_seq : kMergeWindow;
  for (u64 k = 1; k <= back; ++k) {
    BiosHleRingEntry& e = s_ring[(s_ring_seq - k) % kRingSize];
    if (e.vector == vector && e.function == function && e.kind == kind && e.a0 == g[kA0] &&
        e.a1 == g[kA1] && e.a2 == g[kA2] && e.a3 == g[kA3] && e.ra == g[kRa] && e.result == result &&
        e.tcb == tcb && e.in_exception == in_exc) {
      // An identical call, such as a polling loop, only raises the count and the last cycle, so it
      // does not push older history out of the ring.
      ++e.repeat;
      e.last_cycle = now;
      return;
    }
  }
  s_ring[s_ring_seq % kRingSize] =
      BiosHleRingEntry{s_ring_seq, now,     now,     vector,  function, g[kA0], g[kA1], g[kA2],
                       g[kA3],     g[kRa],  result,  1,       tcb,      kind,   in_exc};
  ++s_ring_seq;
}

// Native event calls work on the kernel's event control blocks.
static u32 event_block(u32 table, u32 index) { return table + index * kEventBlockBytes; }

static u32 event_call(CPUState* ctx, u32 fn, u32 table, u32 count, u32* cycles) {
  const u32 a0 = ctx->gpr[kA0], a1 = ctx->gpr[kA1];
  // Handles carry the block index in their low 16 bits: 0xF1000003 gives 3. kMaxEventBlocks keeps
  // each index within that range.
  const u32 idx = a0 & 0xFFFF;
  auto word = [&](u32 a) { return ctx->read_word(a); };
  auto set = [&](u32 a, u32 v) { ctx->write_word(a, v); };
  switch (fn) {
    case 0x07: {  // DeliverEvent
      for (u32 i = 0; i < count; ++i) {
        const u32 b = event_block(table, i);
        // Only active blocks match, so one already marked delivered is passed over until TestEvent
        // re-arms it.
        if (word(b + 4) != kEvActive || word(b) != a0 || word(b + 8) != a1) continue;
        const u32 mode = word(b + 12), handler = word(b + 16);
        if (mode == kModeMark) {
          set(b + 4, kEvDelivered);
        } else if (mode == kModeCall && handler != 0) {
          const u32 ra = ctx->gpr[kRa];
          const u32 anchor = psx_bios_image.deliver_event_anchor;
          const s32 phase = g_exec_phase;
          // The handler runs nested and returns to the anchor, which ends the dispatch. The
          // guest's return address and the execution phase are restored afterwards, as the scan
          // may call further handlers.
          ctx->gpr[kRa] = anchor;
          g_exec_phase = 3;
          psx_dispatch_call(ctx, handler, anchor);
          g_exec_phase = phase;
          ctx->gpr[kRa] = ra;
        }
      }
      *cycles = 36 + 12 * count;
      return 0;
    }
    case 0x08: {  // OpenEvent
      for (u32 i = 0; i < count; ++i) {
        const u32 b = event_block(table, i);
        if (word(b + 4) != kEvFree) continue;
        set(b, a0);
        set(b + 8, a1);
        set(b + 12, ctx->gpr[kA2]);
        set(b + 16, ctx->gpr[kA3]);
        set(b + 4, kEvWaiting);
        *cycles = 46 + 6 * i;
        return 0xF1000000u | i;
      }
      *cycles = 40 + 6 * count;
      return 0xFFFFFFFFu;
    }
    case 0x09:  // CloseEvent
      if (idx < count) set(event_block(table, idx) + 4, kEvFree);
      *cycles = 36;
      return 1;
    case 0x0B: {  // TestEvent
      *cycles = 40;
      // A successful test consumes the delivery by setting the block active again, so a second
      // test returns 0 until the next one.
      if (idx < count && word(event_block(table, idx) + 4) == kEvDelivered) {
        set(event_block(table, idx) + 4, kEvActive);
        return 1;
      }
      return 0;
    }
    case 0x0C:  // EnableEvent
    case 0x0D:  // DisableEvent
      // A free block is left free, so a stale handle cannot bring it to life. Enabling a delivered
      // block makes it active and drops the pending delivery.
      if (idx < count && word(event_block(table, idx) + 4) != 0)
        set(event_block(table, idx) + 4, fn == 0x0C ? kEvActive : kEvWaiting);
      *cycles = 40;
      return 1;
    default:
      return 0;
  }
}

s32 bios_hle_dispatch(CPUState* ctx, u32 target) {
  if (target == 0xA0 || target == 0xC0) {
    hle_record(target, ctx->gpr[kT1], ctx, 0, 0);
    return 0;
  }
  if (target == 0xB0) {
    const u32 fn = ctx->gpr[kT1];
    const u32 table = s_call_hle_on ? ctx->read_word(kEventTablePtr) : 0;
    // The kernel stores the table size in bytes: 448 gives 16 blocks.
    const u32 count = table ? ctx->read_word(kEventTableSize) / kEventBlockBytes : 0;
    // Missing or implausible tables and functions without a native case are recorded as kind 0 and
    // left to the BIOS. This also covers calls made before the kernel has set up its table.
    if (!s_call_hle_on || table == 0 || count == 0 || count > kMaxEventBlocks || fn < 0x07 ||
        fn > 0x0D || fn == 0x0A) {
      hle_record(0xB0, fn, ctx, 0, 0);
      return 0;
    }
    u32 cycles = 0;
    const u32 v0 = event_call(ctx, fn, table, count, &cycles);
    ctx->gpr[kV0] = v0;
    psx_advance_cycles(cycles);
    hle_record(0xB0, fn, ctx, v0, 1);
    // Returning 1 means the call is complete, with its result in v0 and its cycles charged; 0
    // means it was not handled here.
    return 1;
  }
  const u32 shell = psx_bios_image.shell_entry;
  if (shell != 0 && target == shell) {
    // The skip happens at most once per configure and never after the game has started; later
    // entries run the real shell.
    if (!s_boot_skip_on || s_shell_skipped || fntrace_is_game_started()) return 0;
    s_shell_skipped = 1;
    ctx->gpr[kV0] = 0;
    hle_record(shell, 0, ctx, 0, 2);
    return 1;
  }
  return 0;
}
