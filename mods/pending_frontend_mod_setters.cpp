// Temporary: the frontend setters the built-in plugins call, until the
// frontend service interface lands with them (then this file goes).
#include <cstdio>

#include "frontend/frontend_globals.h"
#include "mods/mod_c_api.h"
#include "mods/mod_runtime.h"
#include "state/seams_frontend.h"

extern "C" int psx_mod_set_bezel_artwork(const char* path) {
  if (!path || !*path) {
    std::fprintf(stderr, "korvalith: mod rejected empty bezel artwork path\n");
    return 0;
  }
  g_bezel_path = path;
  g_video_renderer = 1;
  std::printf("korvalith: mod selected bezel artwork %s\n", path);
  return 1;
}

extern "C" int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr,
                 "korvalith: mod rejected load acceleration (multiplier %u, release frames %u)\n",
                 multiplier, release_frames);
    return 0;
  }
  g_mod_load_wall_multiplier = int(multiplier);
  g_mod_load_release_frames = int(release_frames);
  return 1;
}

extern "C" int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
  if (divisor >= 1 && divisor <= 1024) {
    g_mod_disc_speed_divisor = int(divisor);
    g_mod_disc_instant_rate = -1;
    return 1;
  }
  if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
    g_mod_disc_speed_divisor = 0;
    g_mod_disc_instant_rate = int(instant_budget);
    return 1;
  }
  std::fprintf(stderr, "korvalith: mod rejected disc speed (divisor %u, instant budget %u)\n",
               divisor, instant_budget);
  return 0;
}

// The frontend's post-restore hook: its first step re-checks the mod plan.
void psx_frontend_on_savestate_loaded() { mod_runtime_on_savestate_loaded(); }
