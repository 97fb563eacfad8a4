/*
 * Keeps recent presentation decisions and disc-loading records in two fixed-size sequence rings.
 * Writers push an entry and fill it in place, clamping wide counters into its narrow fields.
 * Readers ask for a sequence number, with the running total as their guide, and get 0 when the
 * ring cannot supply it.
 */
#include "render_gl/present_rings.h"

#include <algorithm>

#include "gpu/gpu_ws_diag.h"
#include "platform/seq_ring.h"

static platform::SeqRing<PresentRingEntry, 4096> s_pres_ring;
static platform::SeqRing<LoadTransitionEntry, 512> s_load_transitions;

// Clamps instead of wrapping: 70000 is stored as 65535, where a plain cast would give 4464.
static u16 sat16(u64 v) { return static_cast<u16>(std::min<u64>(v, 65535)); }

PresentRingEntry* present_ring_commit(u8 kind, u16 a, u16 b, u16 c) {
  GpuWsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  PresentRingEntry* e = s_pres_ring.push();
  e->frame = static_cast<u32>(ws.frame);
  e->a = a;
  e->b = b;
  e->c = c;
  // The sign is tested before the cast, since -1 as a u64 would saturate to 65535 rather than 0.
  e->nw_extra = ws.nw_extra < 0 ? 0 : sat16(static_cast<u64>(ws.nw_extra));
  e->kind = kind;
  e->gameplay_gate = static_cast<u8>(ws.evidence);
  e->native_43 = static_cast<u8>(ws.native_43);
  // Signed, so a stamp ahead of the frame count gives a negative age: frame 100 and stamp 103 give
  // -3.
  const s64 age = static_cast<s64>(ws.frame) - ws.last_tag_stamp;
  e->ui_age = (age > INT32_MAX || age < INT32_MIN) ? 0x7FFFFFFF : static_cast<s32>(age);
  e->gte_vertices = sat16(static_cast<u32>(ws.gte_prev_verts));
  e->overhead = sat16(static_cast<u32>(ws.ovh_prev));
  return e;
}

u64 present_ring_total() { return s_pres_ring.total(); }
int present_ring_get(u64 seq, PresentRingEntry* out) { return s_pres_ring.get(seq, out) ? 1 : 0; }

void load_transition_record(u32 frame, u32 ticks_ms, int load_run, int read_active, int loading,
                            int turbo) {
  LoadTransitionEntry* e = s_load_transitions.push();
  e->frame = frame;
  e->ticks_ms = ticks_ms;
  e->load_run = loading ? sat16(static_cast<u64>(std::max(load_run, 0))) : 0;
  e->read_active = read_active != 0;
  e->loading = loading != 0;
  e->turbo = turbo != 0;
}

u64 load_transition_total() { return s_load_transitions.total(); }
int load_transition_get(u64 seq, LoadTransitionEntry* out) {
  return s_load_transitions.get(seq, out) ? 1 : 0;
}

void present_rings_reset_for_tests() {
  s_pres_ring.clear();
  s_load_transitions.clear();
}
