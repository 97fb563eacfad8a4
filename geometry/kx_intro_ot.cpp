/*
 * Keeps the last accepted address of each kind in a variable where 0 means none, which works
 * because accepted() refuses 0, and a refused address leaves the earlier one in place.
 */
#include "geometry/kx_intro_ot.h"

namespace {

u32 s_wood_batch_ot = 0;
u32 s_wood_batch_ot_code = 0;
u32 s_wood_batch_ot_glow = 0;
u32 s_wood_batch_ot_box = 0;
u32 s_sibling_ot_hint = 0;

constexpr u32 kTagCode = 0x45444F43;  // "CODE"
constexpr u32 kTagGlow = 0x574F4C47;  // "GLOW"
constexpr u32 kTagBox = 0x5F584F42;   // "BOX_"

// The intro keeps its tables in one 32 KiB window of RAM; anything else is
// not one of them.
bool accepted(u32 address) { return address >= 0x800F0000u && address < 0x800F8000u && (address & 3) == 0; }

}  // namespace

void psx_kx_note_wood_batch_ot(u32 address) {
  if (accepted(address)) s_wood_batch_ot = address;
}

void psx_kx_note_wood_batch_ot_tagged(u32 address, u32 tag) {
  if (!accepted(address)) return;
  // The plain head follows every accepted address, so one with an unknown tag counts as an
  // untagged note.
  s_wood_batch_ot = address;
  if (tag == kTagCode) s_wood_batch_ot_code = address;
  else if (tag == kTagGlow) s_wood_batch_ot_glow = address;
  else if (tag == kTagBox) s_wood_batch_ot_box = address;
}

u32 psx_kx_wood_batch_ot() {
  // Kind decides, not age: an old CODE head hides a newer GLOW one until psx_kx_intro_ot_reset.
  if (s_wood_batch_ot_code) return s_wood_batch_ot_code;
  if (s_wood_batch_ot_glow) return s_wood_batch_ot_glow;
  if (s_wood_batch_ot_box) return s_wood_batch_ot_box;
  return s_wood_batch_ot;
}

void psx_kx_note_sibling_ot_hint(u32 address) {
  if (accepted(address)) s_sibling_ot_hint = address;
}

u32 psx_kx_sibling_ot_hint() { return s_sibling_ot_hint; }

void psx_kx_intro_ot_reset() {
  s_wood_batch_ot = s_wood_batch_ot_code = s_wood_batch_ot_glow = s_wood_batch_ot_box = 0;
  s_sibling_ot_hint = 0;
}
