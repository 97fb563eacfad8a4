// Temporary: widescreen answers of the overlay services table that the
// widescreen work has not landed yet. Each answers as with widescreen off.
// The lead deletes this file when the real definitions land.
#include "core/cpu_state.h"

void psx_ws_sprite_tag(CPUState*) {}
int psx_ws_cull_keep_result(int game_result, int) { return game_result; }
int psx_ws_aspect_cone_result(u32, int game_result, u32, int, int, int) { return game_result; }
int psx_ws_angle_widen(int a) { return a; }
