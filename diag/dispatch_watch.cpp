// The per-dispatch watches of the debug server: the cycle watch with the
// dirty-RAM break (one hook) and the PC probe. The dispatcher tests one flag
// and calls in only while one of them is armed.
#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/debug_state_hooks.h"

u32 g_dispatch_watch_armed = 0;

void dispatch_watch_refresh() {
  g_dispatch_watch_armed = (s_cyc_watch_armed ? 1u : 0u) | (pc_probe_armed() ? 2u : 0u) |
                           (debug_frame_ring_dirty_break_armed() ? 4u : 0u);
}

void debug_dispatch_watch(CPUState* ctx, u32 target) {
  if (g_dispatch_watch_armed & 5u) debug_server_dirty_break_maybe_pause(target, ctx);
  if (pc_probe_armed()) pc_probe_note_dispatch(ctx, target);
  dispatch_watch_refresh();  // the cycle watch and the break disarm themselves
}
