// No overlays are loaded yet.
#include "overlay/overlay_loader.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;

void overlay_loader_note_code_write() {}
void overlay_loader_resync_validation_after_restore() {}
void overlay_loader_active_write_check(u32, u32) {}

s32 g_call_unit_depth = 0;

// Runs the pending cycle-flush export so no overlay cycles are lost.
void overlay_loader_shadow_escape_fixup(u64) {
  if (void (*flush)() = g_overlay_flush_pending_cycles) {
    g_overlay_flush_pending_cycles = nullptr;
    flush();
  }
}
void overlay_loader_shadow_scheduler_escape_fixup() { overlay_loader_shadow_escape_fixup(0); }
int overlay_loader_shadow_native_thread_switch_bail() { return 0; }
