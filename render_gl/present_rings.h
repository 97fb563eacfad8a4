// Diagnostic rings of the vblank step: one record per presentation decision
// and one per change of the disc-loading state.
#pragma once
#include "platform/types.h"

#pragma pack(push, 1)
struct PresentRingEntry {
  u32 frame;        // low 32 bits of the widescreen record's frame count
  u16 a, b, c;      // display width, lines presented, source width
  u16 nw_extra;     // native-wide extra width (negative stored as 0)
  u8 kind;          // 0 blank, 1 native 4:3, 2 native-wide, 3 projected
  u8 fallback;      // 1: a native-wide render failed, shown as kind 3
  u8 gameplay_gate;
  u8 native_43;
  s32 ui_age;       // frame - last tagged-UI stamp; 0x7FFFFFFF when too far
  u16 gte_vertices; // previous frame, saturated
  u16 overhead;     // previous frame, saturated
};
struct LoadTransitionEntry {
  u32 frame;
  u32 ticks_ms;
  u16 load_run;     // consecutive loading vblanks, at most 65535
  u8 read_active;
  u8 loading;
  u8 turbo;
  u8 unused[3];
};
#pragma pack(pop)
static_assert(sizeof(PresentRingEntry) == 24);
static_assert(sizeof(LoadTransitionEntry) == 16);

PresentRingEntry* present_ring_commit(u8 kind, u16 a, u16 b, u16 c);
u64 present_ring_total();
int present_ring_get(u64 seq, PresentRingEntry* out);

void load_transition_record(u32 frame, u32 ticks_ms, int load_run, int read_active, int loading,
                            int turbo);
u64 load_transition_total();
int load_transition_get(u64 seq, LoadTransitionEntry* out);

// Tests start from empty rings.
void present_rings_reset_for_tests();
