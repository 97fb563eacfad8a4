// Services the start-up and shutdown call that belong to modules not built
// yet (the overlay pipeline, mods and text translation, the OpenGL
// presenter, diagnostics).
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


// ---- overlay pipeline
// What game.toml says about the overlay cache, handed to its set-up.
struct OverlayStartup {
  std::string project_root;
  std::vector<u32> native_block;
  u32 config_hash = 0;
  std::string backend;
  bool has_autocompile_cmd = false;
  std::string autocompile_cmd;
  bool has_autocompile_cmd_tcc = false;
  std::string autocompile_cmd_tcc;
  bool capture_history = false;
  std::string capture_persist_dir;
};
// Runs on a short-lived thread; throws std::exception on failure.
void overlay_startup_task(const char* program, const OverlayStartup& setup, const std::string& id,
                          const std::string& game_toml);
void autocompile_shutdown();
void overlay_autocapture_shutdown();
void overlay_capture_wait_pending();
void overlay_capture_write_json();
