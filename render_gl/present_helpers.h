// Presentation helpers: the widescreen projection, 24-bit staging, the
// software road (renderer, texture, staging buffer) made on demand,
// re-presenting the held frame and software-road screenshots.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GpuDisplayInfo;

extern int g_ws_projection_mode, g_ws_projection_num, g_ws_projection_den;  // -1 = recompute
extern int g_ws_engaged;  // projection engaged (game proper started)
extern int s_d24_cutover_blank;      // black 24-bit frames still to show

void refresh_widescreen_projection();
// Stages a 24-bit display into width x frame height ARGB pixels.
void depth24_stage_scanout(const GpuDisplayInfo* info, u32* pixels, int width);
// 0 when the software road is ready, -1 on failure (message printed).
int ensure_sw_sdl_present();
void rewind_pause_present();
// Reads the renderer back and writes a PNG; 1 when the file was written.
int sw_present_screenshot(const char* path);

// Scale of the software road: 1 under a netplay software GPU, else the
// video scale.
int present_sw_scale();
// Staging buffer size in pixels (what the start-up allocated, or what this
// module grew it to), and growing it; false leaves it as it was.
size_t present_staging_capacity();
bool present_staging_reserve(size_t pixels);
// The software texture holds at least w x h (grown when not); false when it
// neither does nor could be made to.
bool present_texture_fits(int w, int h);
