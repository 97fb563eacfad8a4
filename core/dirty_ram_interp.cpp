// Dirty-RAM dispatch. Without the interpreter only its first routes exist:
// the exception-return sentinel and intact translated game code.
#include "core/dirty_ram_interp.h"

#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/traps.h"

s32 g_dirty_interp_active = 0;
u32 g_dirty_safe_resume_pc = 0;
s32 g_cosim_dirty_pump_site = 0;
s32 g_exec_phase = 0;
s32 g_mixed_depth = 0;
u64 g_sentinel_reach_dirty = 0;
u64 g_pczero_count = 0;
extern u32 g_async_rfe_resume_pc;
extern u64 g_async_rfe_fire_count;

int dirty_ram_dispatch(CPUState* ctx, u32 a, u32) {
  fntrace_maybe_mark_game_started(ctx, a);
  const s32 saved_active = g_dirty_interp_active, saved_phase = g_exec_phase;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  int handled = 0;
  if (a == kExceptionSentinel) {
    ++g_sentinel_reach_dirty;
    if (!psx_get_in_exception()) ++g_sentinel_reach_traps;
    ctx->pc = 0;
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    if (psx_get_in_exception()) psx_exception_longjmp();
    if (g_async_rfe_resume_pc != 0) {
      ++g_async_rfe_fire_count;
      ctx->pc = g_async_rfe_resume_pc;
    }
    handled = 1;
  } else if (psx_game_text_native_ok(a)) {
    ++g_mixed_depth;
    g_exec_phase = 3;
    handled = psx_dispatch_game_compiled(ctx, a);
    --g_mixed_depth;
  }
  if (handled && ctx->pc == 0) ++g_pczero_count;
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return handled;
}

// No text image checks of single addresses yet: translated code is trusted.
int dirty_ram_text_native_ok(u32) { return 1; }
int psx_kernel_bless_dispatchable(u32) { return 1; }
