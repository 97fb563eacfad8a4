// Native overlay pipeline: the services the machine core uses.
#pragma once
#include "platform/types.h"

// Cycle-flush export of a running native overlay; every guest store calls it
// first so cycles batched inside overlay code reach the clock.
extern void (*g_overlay_flush_pending_cycles)();

void overlay_loader_note_code_write();
// After a RAM restore every candidate re-validates its code on next dispatch.
void overlay_loader_resync_validation_after_restore();
void overlay_loader_active_write_check(u32 ram_offset, u32 length);
