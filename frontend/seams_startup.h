// Services the start-up and shutdown call that belong to modules not built
// yet (netplay environment and glue, the overlay pipeline, mods and text
// translation, the OpenGL renderer, precise geometry, precise slicing and
// the vsync-query sites, diagnostics, the self-check).
// frontend/seams_startup.cpp holds weak placeholders with the "nothing there"
// answer; each module's issue deletes its lines here when it lands.
#pragma once
#include <SDL.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "diag/device_trace.h"
#include "diag/freeze_heartbeat.h"
#include "diag/latency_ring.h"

// ---- netplay configuration and frontend glue
struct PsxNetplayConfig;
void psx_netplay_apply_env(PsxNetplayConfig* config);
void apply_netplay_local_viewport_aspect(bool on);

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

// ---- mods and text translation
namespace KorvalithV4 {
bool mod_runtime_initialize(const std::filesystem::path& mods_dir, const std::string& game_id,
                            u32 entry_pc, const std::filesystem::path& exe, std::string* error);
bool mod_runtime_commit(const std::filesystem::path& disc, std::string* error);
bool mod_runtime_clear_for_netplay(std::string* error);
const std::string& mod_runtime_effective_disc_path();
}  // namespace KorvalithV4
using KorvalithV4::mod_runtime_clear_for_netplay;
using KorvalithV4::mod_runtime_commit;
using KorvalithV4::mod_runtime_effective_disc_path;
using KorvalithV4::mod_runtime_initialize;
void mod_runtime_activate_plugins();
void mod_runtime_enable_disc_patches();
void text_xlate_init(const char* dir, const char* language);
void text_xlate_set_language(const char* language);

// ---- OpenGL renderer
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
void gl_renderer_set_wide_fast(int on);
int gl_renderer_init_context(SDL_Window* window);
int gl_renderer_set_bezel(const u8* rgba, int width, int height);
void gl_renderer_set_interpolation(int on, double host_hz, double target_fps, double guest_fps,
                                   int blend);
void gl_renderer_shutdown();

// ---- precise geometry
void gte_geometry_correction_set(int on);
void pgxp_set_cpu_mode(int on);
void pgxp_set_tolerance(float pixels);

// ---- machine core: precise slicing, vsync-query sites
void psx_precise_slice_init_from_env();
extern u64 g_slice_fired, g_slice_irq_taken;
extern u32 g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_dispatchable,
    g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want;
void psx_vsync_query_hle_add_event_horizon_site(u32 address);
void psx_vsync_query_hle_add_extra_event_horizon_site(u32 address);

// ---- diagnostics and the self-check
void debug_server_shutdown();
void psx_selfcheck_init(CPUState* cpu, u32 bios_checksum, u32 entry_pc);
