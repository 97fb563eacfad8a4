// Remembered guest addresses of the intro's ordering tables: the head of a
// batch of intro primitives (optionally by a four-character tag) and a
// sibling table. Nothing in the runtime notes or asks for them yet.
#pragma once
#include "platform/types.h"

void psx_kx_note_wood_batch_ot(u32 address);
// tag: four ASCII characters, the first in the low byte ("CODE", "GLOW", "BOX_").
void psx_kx_note_wood_batch_ot_tagged(u32 address, u32 tag);
// The CODE head, else GLOW, else BOX_, else the last untagged head; 0 none.
u32 psx_kx_wood_batch_ot();
void psx_kx_note_sibling_ot_hint(u32 address);
u32 psx_kx_sibling_ot_hint();
// Forgets every remembered table (a new boot).
void psx_kx_intro_ot_reset();
