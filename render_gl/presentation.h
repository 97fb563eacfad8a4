// Frame presentation at the end of a vblank step: the adaptive display
// aspect, the choice of present kind and the three roads (OpenGL from VRAM,
// OpenGL from the staging buffer, the SDL 2-D renderer).
#pragma once
#include "platform/types.h"

struct SDL_Rect;
struct GpuDisplayInfo;

extern int s_d24_prev_mdec, s_d24_saw_gap;
extern bool s_disabled_frame_presented;
extern bool s_force_present_after_load;
extern u32 g_present_slow_count;

// Step 17: the display aspect follows the window's shape.
void adaptive_display_aspect_step();
// The aspect for a w x h window: 4:3 up to 4:3, the window's own reduced
// ratio up to the maximum, else the maximum.
void adaptive_aspect_for(int w, int h, int max_num, int max_den, int* num, int* den);

enum class PresentOutcome : int {
  kHeld = 0,     // a 24-bit hold or an already blanked display-off vblank
  kBlank = 1,    // a black frame was presented (display off)
  kPicture = 2,  // the display area was presented
};
// Step 18.
PresentOutcome present_vblank_frame();
// The display area of a chosen kind (1 native 4:3, 2 native-wide of
// source_w columns, 3 projected) through the active road.
PresentOutcome present_picture(const GpuDisplayInfo& info, int kind, int source_w, bool pillarbox);

// Software-road destination of a picture (letterbox / pillarbox).
void present_sw_destination(bool pillarbox, int lines, int scale, int logical_w, SDL_Rect* dst);

// Re-presenting the held software frame (save-state menu, rewind).
void present_copy_held_frame();
// The texture was recreated: the last applied scale mode is unknown.
void present_note_texture_replaced();
