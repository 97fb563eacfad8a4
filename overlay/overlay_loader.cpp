// No overlays are loaded yet.
#include "overlay/overlay_loader.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;

void overlay_loader_note_code_write() {}
void overlay_loader_resync_validation_after_restore() {}
void overlay_loader_active_write_check(u32, u32) {}
