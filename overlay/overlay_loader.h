// Native overlay pipeline: the overlay loader's public services. Overlay
// libraries (".so" files in the overlay cache, each with a ".ranges"
// manifest) hold native translations of guest code loaded into RAM at run
// time; the loader checks them, registers their functions as candidates,
// and the dirty-RAM dispatch runs a candidate while RAM still holds its
// code. Emulation thread only unless said otherwise.
#pragma once
#include "core/cpu_state.h"

// Registers before a fingerprinted run: the 32 general registers, HI, LO.
struct OverlayRegSnapshot {
  u32 gpr[32];
  u32 hi;
  u32 lo;
};

// Fingerprint log (PSX_OVERLAY_FP_LOG): returns the CRC-32 of the registers
// after the run.
int overlay_fp_enabled();
u32 overlay_fp_log(u32 pc, const OverlayRegSnapshot* before, CPUState* after, int native);
void overlay_regs_snap(OverlayRegSnapshot* snapshot, CPUState* ctx);
// Nonzero when the address ran natively and ctx->pc holds where execution
// continues; 0 when the caller must interpret it.
int overlay_loader_dispatch(CPUState* ctx, u32 pc);
int overlay_loader_is_candidate(u32 physical_pc);
int overlay_loader_call_native(CPUState* ctx, u32 pc);
// The native overlay function in progress, 0 when none.
u32 overlay_loader_get_inprogress();

// Cycle-flush export of a running native overlay; every guest store calls it
// first so cycles batched inside overlay code reach the clock.
extern void (*g_overlay_flush_pending_cycles)();
extern s32 g_native_bad_entry;
extern s32 g_call_unit_depth;  // nesting of native overlay unit calls

// Start-up: cache folder, game id and the overlay configuration hash.
void overlay_loader_init(const char* cache_dir, const char* game_id, u32 config_hash);
void overlay_loader_rescan();
// Candidates registered, -1 for a duplicate pair, 0 when rejected.
int load_one_dll(const char* path);
const char* overlay_loader_last_msg();
const char* overlay_loader_arch_abi();
// The tier folder the loader reads: tier 2 gcc, 1 tcc.
const char* overlay_loader_tier_dir(int tier);

// Publication of a freshly built library: prepare may run on any thread,
// commit on the emulation thread (it always consumes the record).
struct OverlayPreparedDll;
OverlayPreparedDll* overlay_loader_prepare_published(const char* path);
int overlay_loader_commit_published(OverlayPreparedDll* prepared);
void overlay_loader_discard_prepared(OverlayPreparedDll* prepared);

void overlay_loader_note_code_write();
// After a RAM restore every candidate re-validates its code on next dispatch.
void overlay_loader_resync_validation_after_restore();
void overlay_loader_active_write_check(u32 ram_offset, u32 length);
void overlay_loader_set_load_freeze(int on);
int overlay_loader_load_frozen();
void overlay_loader_clear_lazy_miss();
int overlay_loader_registered_count();

// Services of the callback table.
void overlay_dispatch_call_probed(CPUState* ctx, u32 target, u32 return_address);
void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, u32 resume_pc);
void psx_native_bad_entry(CPUState* ctx, u32 owner, u32 pc);
int overlay_loader_call_unit_depth();

void overlay_loader_shadow_escape_fixup(u64 epoch);
void overlay_loader_shadow_scheduler_escape_fixup();
int overlay_loader_shadow_native_thread_switch_bail();

// Switches and diagnostics.
int overlay_loader_set_native_exec(int on);
int overlay_loader_get_native_exec();
int overlay_loader_set_diff_mode(int on);
u32 overlay_loader_native_block_add(u32 address);
void overlay_loader_native_block_clear();
int overlay_loader_native_block_list(u32* out, int max);
u64 overlay_loader_native_block_hits();
u32 overlay_loader_native_inprogress();
void overlay_loader_get_shadow_summary(u64* calls, u64* divergences, u32* detail_addr);
void overlay_loader_get_counters(int* dlls, int* invalidations, int* no_manifest, u64* native,
                                 u64* interpreted, u64* stale_blocked, u32* last_write_pc,
                                 u32* last_write_addr, u32* last_write_size, int* dlls_again,
                                 int* revalidations);
void overlay_loader_get_reload_debug(int* valid, u32* selfmod, int* candidates, int* dlls,
                                     u32* last_crc, u64* rehashes, u64* rehash_misses,
                                     u32* last_crc_again);
void overlay_loader_get_irq_suppress(int* flag, u32* rate_limit, u64* suppressed);
int overlay_loader_set_irq_suppress(int flag, u32 rate_limit);
void overlay_loader_get_ci_skip_diag(u64* unit, u64* suppressed, u64* none, u64* sr,
                                     u64* not_deliverable, u64* entered);
void overlay_loader_bad_entry_stats(u32* owner, u32* pc, u64* count);
void overlay_loader_get_load_timing(u64* total_us, u64* max_us, u64* last_us);
int overlay_loader_lazy_manifest_count();
int overlay_loader_lazy_manifest_overflow();
u64 overlay_loader_candidate_overflow();
u64 overlay_loader_pair_aliases();
u64 overlay_loader_gen_fastpath();
int overlay_loader_range_link_count();
int overlay_loader_range_index_overflow();
int overlay_unit_defer_enabled();
void overlay_loader_take_hot_native(u32* out_entry, u64* out_count);
// Candidate-selection probe: watches the range lookup of one address.
// Outcome: 0 no candidate, 1 found but its code changed, 2 run as the
// candidate a shadow run replays, 3 interpreter-only, 4 refused by the
// native switch or block list, 5 gated by the shadow diff, -1 run natively.
void overlay_loader_cps_probe_set(u32 address);
void overlay_loader_cps_probe_get(u32* address, u32* count, u32* found, s32* index, s32* nrange,
                                  s32* matched, s32* outcome, s32* in_range);
int overlay_loader_has_cached_crc(u32 region, u32 second);
void overlay_loader_get_status(int* active, int* valid, int* nregions, char* cache_dir,
                               int cache_dir_size, char* game_id, int game_id_size, u32* regions,
                               int max_regions, int* out_nregions, u32* last_crc,
                               int* last_file_found);
// JSON: the candidates, the native call ring, and the shadow-diff records.
int overlay_loader_dump_native_ring(char* buf, int size);
int overlay_loader_dump_candidates(char* buf, int size);
// The candidates whose entry is the address (29 bits), and the lazy-index
// entries for it with the region a lazy load would recover.
int overlay_loader_dump_candidates_at(u32 address, char* buf, int size);
int overlay_loader_dump_lazy_at(u32 address, char* buf, int size);
int overlay_loader_dump_shadow(char* buf, int size);
int overlay_loader_dump_shadow_detail(char* buf, int size);
// The fingerprint ring as a JSON array; records written, -1 on failure.
int overlay_loader_write_fp_file(const char* path);
u32 overlay_regs_crc(const OverlayRegSnapshot* snapshot);

// Backend entry points of another platform's loader; unused here, each
// answers 0 or does nothing.
int psx_overlay_posix_scan_cache_dir(const char* dir, int tier);
int psx_overlay_posix_find_other_cache_tag(const char* tier_name, char* out, int size);
void* psx_overlay_posix_library_open(const char* path);
void* psx_overlay_posix_library_symbol(void* library, const char* name);
void* psx_overlay_posix_library_entry(void* library, u32 address);
void psx_overlay_posix_library_close(void* library);
