// The table of runtime services handed to every overlay library through
// overlay_init, and the services of the loader it points at: the nested
// call, the interrupt checks made from overlay code and the bad-entry report.
#include <cstdlib>

#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_translated.h"
#include "core/xprobe.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_ws.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"

// The five precise-geometry hooks, in the order overlay code indexes them.
const void* const pgxp_hooks_table[5] = {
    reinterpret_cast<const void*>(&psx_pgxp_load), reinterpret_cast<const void*>(&psx_pgxp_store),
    reinterpret_cast<const void*>(&psx_pgxp_alu), reinterpret_cast<const void*>(&psx_pgxp_muldiv),
    reinterpret_cast<const void*>(&psx_pgxp_cop2)};

// Raised by psx_native_bad_entry together with the recorded owner and pc.
s32 g_native_bad_entry = 0;
// While this is above zero, ci_gates turns away interrupt checks from overlay code.
s32 g_call_unit_depth = 0;

namespace {

// Must equal the number of entries listed in overlay_init_callbacks: one entry too many fails to
// compile, one too few leaves a null slot at the end.
constexpr int kSlots = 43;
const void* s_callbacks[kSlots];

// These wrappers give the table plain functions with fixed signatures to point at.
void advance_cycles_fn(u32 n) { psx_advance_cycles(n); }
u32 mult_latency_s_fn(s32 x) { return psx_mult_latency_s(x); }
u32 mult_latency_u_fn(u32 x) { return psx_mult_latency_u(x); }
void muldiv_set_fn(CPUState* ctx, u32 latency) { psx_muldiv_set(ctx, latency); }
void muldiv_stall_fn(CPUState* ctx) { psx_muldiv_stall(ctx); }

template <typename F>
const void* p(F f) {
  return reinterpret_cast<const void*>(f);
}

// The set flag tells a missing or empty variable from an explicit 0. Base 0 accepts prefixes, so
// "0x10" gives 16 and "010" gives 8.
u32 env_number(const char* name, bool* set) {
  const char* v = std::getenv(name);
  *set = v && *v;
  return *set ? static_cast<u32>(std::strtoul(v, nullptr, 0)) : 0;
}

// Only the first character counts: "0" is off, and other non-empty text is on.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && *v != '0';
}

bool suppressed_now() {
  OverlayLoader& o = g_ovl;
  if (o.in_shadow) return true;
  // A rate of 0 suppresses every check. With a rate of 4, calls 1 to 3 are suppressed and call 4
  // passes.
  if (o.irq_suppress && (o.irq_rate == 0 || (++o.irq_calls % o.irq_rate) != 0)) return true;
  // Equality with 4 means that the CD-ROM is the only enabled source pending; with another source
  // beside it the check goes on.
  return o.irq_no_cdrom && (i_stat & i_mask) == 4;
}

// 1 when the check of overlay code should go on to delivery.
bool ci_gates(CPUState* ctx) {
  // The order decides which counter a refused check lands in: it adds to exactly one ci counter,
  // that of the first gate that stops it. The budget gate comes before the pending test, so a
  // check that finds nothing pending still restarts the budget window.
  OverlayLoader& o = g_ovl;
  if (g_call_unit_depth > 0) {
    ++o.ci_unit;
    return false;
  }
  if (suppressed_now()) {
    ++o.ci_suppressed;
    ++o.irq_suppressed_total;
    return false;
  }
  if (!overlay_irq_budget_allows()) return false;
  if ((i_stat & i_mask) == 0) {
    ++o.ci_none;
    return false;
  }
  // Bit 0 of the status register is the current interrupt enable and bit 10 unmasks the hardware
  // interrupt line; delivery needs both.
  if ((ctx->cop0[kCop0Sr] & 0x401u) != 0x401u) {
    ++o.ci_sr;
    return false;
  }
  if (!psx_interrupt_delivery_needed(ctx)) {
    ++o.ci_not_deliverable;
    return false;
  }
  ++o.ci_entered;
  return true;
}

// Runs the delivery with the CD-ROM bit hidden when deferral is on.
template <typename F>
void deliver(F f) {
  // Decided once before the call, so the bit comes back only if it was pending on entry.
  const bool hide = g_ovl.irq_defer_cdrom && (i_stat & 4u);
  if (hide) i_stat &= ~4u;
  f();
  if (hide) i_stat |= 4u;
}

}  // namespace

// Lets one check through per irq_budget guest cycles. With a budget of 1000 and the last pass at
// cycle 5000, a check at 5400 is refused and one at 6000 passes. A budget of 0 turns the limit
// off.
bool overlay_irq_budget_allows() {
  OverlayLoader& o = g_ovl;
  if (!o.irq_budget) return true;
  const u64 now = psx_get_cycle_count();
  // Without irq_have_last the very first check would be measured against a time that was never
  // recorded.
  if (o.irq_have_last && now - o.irq_last_check < o.irq_budget) {
    ++o.ci_suppressed;
    ++o.irq_suppressed_total;
    return false;
  }
  o.irq_last_check = now;
  o.irq_have_last = 1;
  return true;
}

// The address is fixed, but the slots stay null until overlay_init_callbacks has run.
const void* overlay_callbacks_table() { return s_callbacks; }

// A slot's position is its meaning to the overlay libraries, so entries must not be reordered; the
// null in slot 7 keeps the later ones in place. The three bail entries are addresses of variables,
// which lets a library work on the live values.
void overlay_init_callbacks() {
  const void* t[kSlots] = {
      p(&overlay_dispatch_call_probed), p(&overlay_ci_wrapper), p(&overlay_ci_at_wrapper),
      p(&advance_cycles_fn), p(&gte_execute), p(&psx_syscall), p(&psx_unknown_dispatch), nullptr,
      p(&psx_restore_state_escape), &g_psx_call_bail, &g_psx_bail_first, &g_psx_bail_resolved,
      p(&psx_ws_backdrop_x), p(&psx_ws_x_margin), p(&psx_ws_sprite_tag), p(&psx_ws_backdrop_value),
      p(&psx_native_bad_entry), p(&psx_cyc_load_word_slow), p(&psx_cyc_load_half_slow),
      p(&psx_cyc_load_byte), p(&psx_cyc_lwc2_read), p(&psx_icache_fetch_fn), p(&muldiv_set_fn),
      p(&muldiv_stall_fn), p(&mult_latency_s_fn), p(&mult_latency_u_fn), p(&psx_gte_stall),
      p(&psx_gte_read), p(&psx_slice_block_impl), p(&gte_read_data), p(&gte_read_ctrl),
      p(&gte_write_data), p(&gte_write_ctrl), p(&psx_rfe_mark_escape), p(&psx_ws_player_x_bound),
      p(&gte_precision_store_word), p(&psx_ws_depth_bound), p(&psx_ws_plane_nx),
      p(&psx_ws_xclip_bound), p(&psx_ws_cull_keep_result), p(&psx_ws_aspect_cone_result),
      p(&psx_ws_angle_widen), pgxp_hooks_table};
  for (int i = 0; i < kSlots; ++i) s_callbacks[i] = t[i];
}

void overlay_dispatch_init_env() {
  OverlayLoader& o = g_ovl;
  bool set = false;
  // Full suppression wins: the rate limit variable is read only when this one is off.
  if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
    o.irq_suppress = 1;
    o.irq_rate = 0;
    loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else {
    const u32 rate = env_number("PSX_OVERLAY_IRQ_RATELIMIT", &set);
    if (set) {
      o.irq_suppress = 1;
      // An explicit 0 becomes 1, because a stored rate of 0 would mean suppress everything.
      o.irq_rate = rate ? rate : 1;
      loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", o.irq_rate);
    }
  }
  const u32 budget = env_number("PSX_OVERLAY_IRQ_BUDGET", &set);
  if (set) {
    o.irq_budget = budget;
    loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", budget);
  }
  if (env_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
    o.irq_no_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    o.irq_defer_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  const char* defer = std::getenv("PSX_OVERLAY_UNIT_DEFER");
  // On by default: an unset or empty variable leaves it on, and only a value starting with 0, N or
  // n turns it off.
  o.unit_defer = !(defer && (*defer == '0' || *defer == 'N' || *defer == 'n'));
  if (env_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
    o.post_pump = 1;
    loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
}

void overlay_dispatch_call_probed(CPUState* ctx, u32 target, u32 return_address) {
  dirty_ram_xprobe_call_note(ctx, target, return_address, 0);
  // Calls nest, so the caller's phase is saved and put back rather than reset to a constant.
  const s32 phase = g_exec_phase;
  g_exec_phase = 3;
  psx_dispatch_call(ctx, target, return_address);
  g_exec_phase = phase;
  dirty_ram_xprobe_call_note(ctx, target, return_address, 1);
}

void overlay_ci_wrapper(CPUState* ctx) {
  if (!ci_gates(ctx)) return;
  deliver([&] { psx_check_interrupts(ctx); });
}

void overlay_ci_at_wrapper(CPUState* ctx, u32 resume_pc) {
  if (!ci_gates(ctx)) return;
  // The mask drops the segment bits, so 0x80012340 and 0xA0012340 count as the same place.
  // Resuming at the return address in register 31 counts as inside.
  bool inside = (resume_pc & 0x1FFFFFFFu) == (ctx->gpr[31] & 0x1FFFFFFFu);
  // The top of active_stack is an index into cand and names the unit now running; at depth 0 there
  // is none to ask.
  if (!inside && g_ovl.active_depth > 0)
    inside = cand_contains(g_ovl.cand[g_ovl.active_stack[g_ovl.active_depth - 1]],
                           resume_pc & 0x1FFFFFFFu);
  deliver([&] {
    if (!inside) {
      psx_check_interrupts_at(ctx, resume_pc);
      return;
    }
    // A counter rather than a flag, so nested deliveries do not end the suppression early.
    ++g_idle_note_suppress;
    psx_check_interrupts_at(ctx, resume_pc);
    --g_idle_note_suppress;
  });
}

// Keeps the owner and pc of the latest report only, while bad_count adds up all of them.
void psx_native_bad_entry(CPUState*, u32 owner, u32 pc) {
  ++g_ovl.bad_count;
  g_ovl.bad_owner = owner;
  g_ovl.bad_pc = pc;
  g_native_bad_entry = 1;
}

int overlay_loader_call_unit_depth() { return g_call_unit_depth; }

void overlay_loader_get_irq_suppress(int* flag, u32* rate_limit, u64* suppressed) {
  if (flag) *flag = g_ovl.irq_suppress;
  if (rate_limit) *rate_limit = g_ovl.irq_rate;
  if (suppressed) *suppressed = g_ovl.irq_suppressed_total;
}

// A flag with rate 0 suppresses every check. Both counters restart, so the reported total and the
// rate cycle belong to the new setting.
int overlay_loader_set_irq_suppress(int flag, u32 rate_limit) {
  g_ovl.irq_suppress = flag ? 1 : 0;
  g_ovl.irq_rate = rate_limit;
  g_ovl.irq_calls = 0;
  g_ovl.irq_suppressed_total = 0;
  return g_ovl.irq_suppress;
}

// Null pointers are skipped. The suppressed count includes checks refused by the cycle budget.
void overlay_loader_get_ci_skip_diag(u64* unit, u64* suppressed, u64* none, u64* sr,
                                     u64* not_deliverable, u64* entered) {
  if (unit) *unit = g_ovl.ci_unit;
  if (suppressed) *suppressed = g_ovl.ci_suppressed;
  if (none) *none = g_ovl.ci_none;
  if (sr) *sr = g_ovl.ci_sr;
  if (not_deliverable) *not_deliverable = g_ovl.ci_not_deliverable;
  if (entered) *entered = g_ovl.ci_entered;
}

void overlay_loader_bad_entry_stats(u32* owner, u32* pc, u64* count) {
  if (owner) *owner = g_ovl.bad_owner;
  if (pc) *pc = g_ovl.bad_pc;
  if (count) *count = g_ovl.bad_count;
}
