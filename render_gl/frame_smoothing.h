// 60 fps smoothing and frame blend on the software road: a 30 fps game shows
// each picture twice; at each change the new picture is shown first as the
// average with its predecessor. Both work in place on ARGB staging pixels.
#pragma once
#include <vector>

#include "platform/types.h"

struct Smooth60State {
  std::vector<u32> prev;
  u64 hash = 0;
  u32 width = 0, height = 0;
  bool valid = false;
  bool repeat_pending = false;
  bool logged = false;
};
extern Smooth60State g_smooth_60_state;

// Updates the state and blends in place when a change follows a repeat.
// allow is 1 only for 15-bit pictures of kinds 2 and 3 on the software road;
// a null pixel pointer (display off) resets the state.
void smooth_60_present(u32* pixels, u32 width, u32 height, bool allow);
// Drops the kept picture (display off, state load).
void smooth_60_reset();

// Frame blend (PSX_FRAME_BLEND): every frame averaged with the previous one.
// Runs only when smoothing is off; frames above 327680 pixels are left alone.
void frame_blend_apply(u32* pixels, u32 width, u32 height);
// Forgets the previous frame: the next one is kept as it is.
void frame_blend_reset();
