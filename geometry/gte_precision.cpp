/*
 * Keeps a table that maps an integer screen position to the one precise position that rounded to
 * it, and forwards the other precision calls to PGXP. gte_geometry_correction_record fills a cell
 * and gte_geometry_correction_lookup reads it back. A cell counts only while its generation equals
 * s_geom_generation, so raising that number empties the table without touching memory. Recording
 * and lookup both stop while s_speculative_depth is non-zero, and an invalidation that arrives
 * then waits for the outermost gte_precision_speculative_end. The replay sandbox stops recording
 * and SWC2 tracking but leaves lookups working.
 */
#include "geometry/gte_precision.h"

#include <cstdlib>
#include <cstring>

#include "geometry/gte_widescreen.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"

namespace Korvalith::GTE {

GeomCell* s_geom_cache = nullptr;
u32 s_geom_generation = 1;
int s_gte_replay_sandbox = 0;
u32 s_gte_replay_saved_caller_ra = 0;
int s_speculative_depth = 0;
int s_speculative_timeline_invalidated = 0;

namespace {

constexpr std::size_t kGeomCells = std::size_t{kGeomCacheSide} * kGeomCacheSide;

int s_geom_enabled = 0;
// Hits and the two kinds of miss add up to the lookups; a call refused before the count shows up
// in none of them.
u32 s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

void zero_counters() { s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0; }

// Every cell stale at once; the memory is cleared only on wrap, so that
// generation 0 never counts.
void new_cache_generation() {
  if (++s_geom_generation != 0) return;
  if (s_geom_cache) std::memset(s_geom_cache, 0, sizeof(GeomCell) * kGeomCells);
  s_geom_generation = 1;
}

inline GeomCell& cell_of(int sx, int sy) {
  // Adding 1024 moves -1024..1023 to 0..2047, so (0, 0) lands at 1024 * 2048 + 1024 = 2098176.
  // Nothing is checked here: callers test the range first.
  return s_geom_cache[static_cast<std::size_t>(sy + 1024) * kGeomCacheSide + static_cast<std::size_t>(sx + 1024)];
}

}  // namespace

void gte_geometry_correction_record(u32 sxy, s32 px, s32 py) {
  if (s_speculative_depth != 0 || s_gte_replay_sandbox || !s_geom_enabled || !s_geom_cache) return;
  const int sx = static_cast<s16>(sxy & 0xFFFF), sy = static_cast<s16>(sxy >> 16);
  // Saturated positions (-1024, 1023) stand for many precise ones.
  if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
  GeomCell& c = cell_of(sx, sy);
  // The first record of a generation replaces the stale cell whole, which also clears its
  // ambiguous mark. Repeating the same position changes nothing, while a different one marks the
  // cell until the next generation.
  if (c.generation != s_geom_generation)
    c = GeomCell{px, py, s_geom_generation, 0};
  else if (c.x != px || c.y != py)
    c.ambiguous = 1;
}

}  // namespace Korvalith::GTE

using namespace Korvalith::GTE;

void gte_geometry_correction_set(int on) {
  s_geom_enabled = 0;
  zero_counters();
  if (on) {
    // Zero-filled on first use, kept for the run.
    if (!s_geom_cache) s_geom_cache = static_cast<GeomCell*>(std::calloc(kGeomCells, sizeof(GeomCell)));
    s_geom_enabled = s_geom_cache != nullptr;
  }
  new_cache_generation();
  gpu_pgxp_rederive_enable();
}

int gte_geometry_correction_enabled() { return s_geom_enabled; }
u32 gte_geometry_correction_hits() { return s_geom_hits; }

void gte_geometry_correction_stats(u32* lookups_out, u32* hits_out, u32* miss_unrecorded_out,
                                   u32* miss_ambiguous_out) {
  if (lookups_out) *lookups_out = s_geom_lookups;
  if (hits_out) *hits_out = s_geom_hits;
  if (miss_unrecorded_out) *miss_unrecorded_out = s_geom_miss_unrec;
  if (miss_ambiguous_out) *miss_ambiguous_out = s_geom_miss_ambig;
}

int gte_geometry_correction_lookup(u32 sxy, s32* x_out, s32* y_out) {
  if (s_speculative_depth != 0 || !s_geom_enabled || !s_geom_cache) return 0;
  const int sx = static_cast<s16>(sxy & 0xFFFF), sy = static_cast<s16>(sxy >> 16);
  // These bounds admit the saturated edges that recording refuses, so such positions are counted
  // and end as unrecorded misses.
  if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) return 0;
  ++s_geom_lookups;
  const GeomCell& c = cell_of(sx, sy);
  if (c.generation != s_geom_generation) {
    ++s_geom_miss_unrec;
    return 0;
  }
  if (c.ambiguous) {
    ++s_geom_miss_ambig;
    return 0;
  }
  if (x_out) *x_out = c.x;
  if (y_out) *y_out = c.y;
  ++s_geom_hits;
  return 1;
}

void gte_precision_timeline_invalidate() {
  pgxp_invalidate_all();
  if (s_speculative_depth > 0)
    s_speculative_timeline_invalidated = 1;
  else
    new_cache_generation();
}

void gte_precision_tracking_set(int on) { pgxp_set_enabled(on); }

void gte_precision_store_word(u32 address, u32 reg) {
  if (s_gte_replay_sandbox) return;
  if (reg >= 12 && reg <= 15) pgxp_store_gte_reg(address, reg);
}

int gte_precision_load_word(u32 address, u32 raw, s32* x_out, s32* y_out, u16* depth_out) {
  if (s_speculative_depth != 0) return 0;
  return pgxp_load_precise_word(address, raw, x_out, y_out, depth_out);
}

void gte_precision_invalidate_word() {}

void gte_precision_speculative_begin() {
  // A nested begin must not clear the flag, or an invalidation noted at an outer level would be
  // lost.
  if (s_speculative_depth++ == 0) s_speculative_timeline_invalidated = 0;
  pgxp_suppress_begin();
}

void gte_precision_speculative_end() {
  // An unmatched end stops here, before it could lower a PGXP suppression count that belongs to
  // another bracket.
  if (s_speculative_depth == 0) return;
  pgxp_suppress_end();
  if (--s_speculative_depth == 0 && s_speculative_timeline_invalidated) {
    new_cache_generation();
    s_speculative_timeline_invalidated = 0;
  }
}

int gte_replay_side_effects_begin() {
  // The sandbox does not nest: an end called after a 0 result would close the outer bracket early.
  if (s_gte_replay_sandbox) return 0;
  s_gte_replay_sandbox = 1;
  s_gte_replay_saved_caller_ra = s_gte_caller_ra;
  pgxp_suppress_begin();
  return 1;
}

void gte_replay_side_effects_end() {
  if (!s_gte_replay_sandbox) return;
  pgxp_suppress_end();
  s_gte_replay_sandbox = 0;
  s_gte_caller_ra = s_gte_replay_saved_caller_ra;
}
