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

extern s32 g_call_unit_depth;  // nesting of native overlay unit calls

void overlay_loader_shadow_escape_fixup(u64 epoch);
void overlay_loader_shadow_scheduler_escape_fixup();
int overlay_loader_shadow_native_thread_switch_bail();
