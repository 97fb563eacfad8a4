// Services the start-up and shutdown call that belong to modules not built
// yet (mods and text translation, the OpenGL presenter, diagnostics).
// frontend/seams_startup.cpp holds weak placeholders with the "nothing there"
// answer; each module's issue deletes its lines here when it lands.
#pragma once
#include <SDL.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/vsync_query.h"
#include "diag/device_trace.h"
#include "diag/freeze_heartbeat.h"
#include "diag/latency_ring.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "mods/mod_runtime.h"
#include "render_gl/gpu_gl_renderer.h"
#include "state/netplay_frontend_glue.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"


