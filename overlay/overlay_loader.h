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

// Diagnostics (null pointers are skipped).
void overlay_loader_get_counters(int* loads, int* invalidations, int* no_manifest, u64* disp_native,
                                 u64* disp_interp, u64* stale_blocked, u32* last_write_pc, u32* last_write_addr,
                                 u32* last_write_size, int* loaded_libraries, int* revalidations);
void overlay_loader_get_load_timing(u64* total_us, u64* max_us, u64* last_us);
// The hottest native entry and its count, then every count is zeroed.
void overlay_loader_take_hot_native(u32* pc, u64* count);
void overlay_loader_get_shadow_summary(u64* calls, u64* divergences, u32* first_divergence);
void overlay_loader_get_ci_skip_diag(u64* unit, u64* supp, u64* none, u64* sr, u64* deliv, u64* enter);
int overlay_loader_call_unit_depth();
