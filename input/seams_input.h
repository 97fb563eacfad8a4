// What pad sampling needs of modules that are not built yet: the mods'
// controller policies of the frontend's service interface. seams_input.cpp
// holds weak placeholders with their initial values; the real definitions
// win once their modules land. (The start-up values come through
// frontend/frontend_globals.h.)
#pragma once
#include "frontend/frontend_globals.h"
#include "input/players.h"
#include "platform/types.h"
#include "render_gl/seams_vblank.h"
#include "state/psx_netplay.h"

extern ModControllerPolicy g_mod_controller_policy[2];
