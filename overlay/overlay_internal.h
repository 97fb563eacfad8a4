// State shared by the overlay loader's files (loading, dispatch, shadow
// diff). Emulation thread only unless a field says otherwise.
#pragma once
#include <atomic>
#include <string>

#include "core/cpu_state.h"
#include "overlay/overlay_manifest.h"

constexpr u32 kOverlayAbi = 21;
constexpr int kCandCap = 0x8000;
constexpr int kMaxLoadedDlls = 4096;
constexpr int kCacheIdxCap = 4096;
constexpr int kLazyCap = 65536;
constexpr u32 kRamLimit = 0x200000;

using OverlayFunc = void (*)(CPUState*);
using OverlayFlush = void (*)();

struct OverlayCandidate {
  u32 entry;
  OverlayFunc fn;
  u32 start[kOverlayMaxRanges];
  u32 length[kOverlayMaxRanges];
  s32 nranges;
  u32 crc;
  u32 val_gen;
  u8 state;  // 0 valid, 1 stale, 2 blacklisted
  u8 tier;
  u8 interp_only;
  u8 device_touch_unused;
  s32 owner;
  s32 next;
  u32 diff_passes;
};

struct OverlayCacheEntry {
  u32 region;
  u32 second;
  s64 write_time;
  s32 manifest_count;
  s32 indexed_count;
  u8 tier;
  u8 manifest_read;
  u8 load_failed;
  u8 bios_resident;
  u8 suppressed;
  std::string path;
};

struct OverlayLazyEntry {
  s32 cache_index;
  OverlayManifestEntry man;
  u32 val_gen;
  u8 verdict;  // 255 unchecked, 0 valid, 1 invalid
  s32 next_bucket;
  s32 next_dll;
};

struct OverlayLoader {
  int active = 0;
  int load_frozen = 0;
  std::string cache_dir, game_id;
  u32 config_hash = 0;
  std::string tier_dir[3];  // [2] gcc, [1] tcc
  std::string cache_tag;
  char last_msg[256] = {};

  OverlayCandidate* cand = nullptr;  // kCandCap, allocated by init
  int ncand = 0;
  u32 range_gen = 1;

  int dll_count = 0;
  OverlayFlush owner_flush[kMaxLoadedDlls] = {};
  int nloaded = 0;
  std::string* loaded_paths = nullptr;  // kMaxLoadedDlls

  OverlayCacheEntry* cache = nullptr;  // kCacheIdxCap
  int ncache = 0;
  OverlayLazyEntry* lazy = nullptr;  // kLazyCap
  int nlazy = 0;
  int lazy_overflow = 0;
  u32 lazy_gen = 1, watch_gen = 1;

  // Counters.
  u64 no_manifest = 0, dropped = 0, dup_pairs = 0;
  s32 valid = 0;
  u64 fastpath = 0, rehashes = 0, rehash_misses = 0, stale_blocked = 0;
  u32 revalidations = 0, invalidations = 0, last_crc = 0;
  u64 native = 0, interpreted = 0, would_run = 0, native_total = 0, block_hits = 0,
      diff_gated = 0;
  u32 selfmod = 0, last_write_addr = 0, last_write_size = 0, last_write_pc = 0;
  u64 load_us_total = 0, load_us_max = 0, load_us_last = 0;
  int last_file_found = 0;
  u32 regions_tried[256] = {};
  int nregions = 0;

  // Native execution.
  int native_exec = 1;
  u32 inprogress = 0;
  s32 active_stack[64] = {};
  int active_depth = 0;
  u32 block_list[64] = {};
  int nblock = 0;
  int post_pump = 0;
  int unit_defer = 1;  // PSX_OVERLAY_UNIT_DEFER

  // Interrupt checks from overlay code.
  int irq_suppress = 0;
  u32 irq_rate = 0, irq_calls = 0, irq_budget = 0;
  u64 irq_last_check = 0;
  int irq_have_last = 0, irq_no_cdrom = 0, irq_defer_cdrom = 0;
  u64 ci_unit = 0, ci_suppressed = 0, ci_none = 0, ci_sr = 0, ci_not_deliverable = 0,
      ci_entered = 0, irq_suppressed_total = 0;
  u32 bad_owner = 0, bad_pc = 0;
  u64 bad_count = 0;

  // Shadow diff.
  int diff_mode = 0;
  u32 diff_addr = 0;
  int in_shadow = 0;
  s32 shadow_cand = -1;
  u64 shadow_epoch = 0;
  int shadow_bail = 0;
  u64 shadow_calls = 0, divergences = 0, shadow_skipped = 0;
  u32 escapes = 0, escapes_native = 0;
};

extern OverlayLoader g_ovl;

inline bool cand_contains(const OverlayCandidate& c, u32 a) {
  for (int r = 0; r < c.nranges; ++r)
    if (a >= c.start[r] && u64{a} < u64{c.start[r]} + c.length[r]) return true;
  return false;
}
// The cycle budget between interrupt checks from overlay code: false (and
// the check counted as suppressed) when too little guest time passed.
bool overlay_irq_budget_allows();

void loader_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Validation of a candidate against RAM; exact = counted as a revalidation.
int cand_validate(int c, int exact);
int try_load_region(u32 address);
int lazy_man_matches(int li);
u32 overlay_region_base(u32 address);
void overlay_lazy_miss_clear_all();
// Whether the exact-entry bit of a RAM word is set.
int overlay_exact_bit(u32 offset);
void overlay_exact_bit_set(u32 offset);
void overlay_exact_bits_clear();
int overlay_find_by_range(u32 address);
int range_candidate_matches(int c, u32 address);
// Runs a candidate natively with the cycle-flush handshake.
void overlay_call_handshake(OverlayFunc fn, s32 owner, CPUState* ctx);
int run_shadow_diff(CPUState* ctx, int c, u32 address);
int cand_selected_for_diff(int c);
int overlay_cand_index_lookup(u32 entry);  // first candidate of the chain, or -1
void overlay_ranges_reset();  // range page index and lookup cache
void overlay_range_link(int c);
void overlay_init_callbacks();
const void* overlay_callbacks_table();
void overlay_dispatch_init_env();
void overlay_shadow_init_env();
// Forget the call ring and the shadow-diff records (tests).
void overlay_ring_reset_for_tests();
void overlay_shadow_reset_for_tests();
// Drops every candidate, DLL record and index (tests).
void overlay_loader_reset_for_tests();
