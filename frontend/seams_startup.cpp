// Placeholders until the modules of seams_startup.h land: nothing is
// configured, started or recorded; devices that cannot open say so by their
// result (no OpenGL context).
#include "frontend/seams_startup.h"

#define WEAK __attribute__((weak))

// ---- netplay environment and frontend glue
WEAK void psx_netplay_apply_env(PsxNetplayConfig*) {}
WEAK void apply_netplay_local_viewport_aspect(bool) {}

// ---- overlay pipeline
WEAK void overlay_startup_task(const char*, const OverlayStartup&, const std::string&,
                               const std::string&) {}
WEAK void autocompile_shutdown() {}
WEAK void overlay_autocapture_shutdown() {}
WEAK void overlay_capture_wait_pending() {}
WEAK void overlay_capture_write_json() {}

// ---- mods and text translation
namespace KorvalithV4 {
WEAK bool mod_runtime_initialize(const std::filesystem::path&, const std::string&, u32,
                                 const std::filesystem::path&, std::string*) {
  return true;
}
WEAK bool mod_runtime_commit(const std::filesystem::path&, std::string*) { return true; }
WEAK bool mod_runtime_clear_for_netplay(std::string*) { return true; }
WEAK const std::string& mod_runtime_effective_disc_path() {
  static const std::string none;
  return none;
}
}  // namespace KorvalithV4
WEAK void mod_runtime_activate_plugins() {}
WEAK void mod_runtime_enable_disc_patches() {}
WEAK void text_xlate_init(const char*, const char*) {}
WEAK void text_xlate_set_language(const char*) {}

// ---- OpenGL renderer
WEAK void gl_renderer_set_cpu_auth_dual(int) {}
WEAK int gl_renderer_cpu_auth_dual() { return 0; }
WEAK void gl_renderer_set_wide_fast(int) {}
WEAK int gl_renderer_init_context(SDL_Window*) { return 0; }
WEAK int gl_renderer_set_bezel(const u8*, int, int) { return 0; }
WEAK void gl_renderer_set_interpolation(int, double, double, double, int) {}
WEAK void gl_renderer_shutdown() {}

// ---- precise geometry
WEAK void gte_geometry_correction_set(int) {}
WEAK void pgxp_set_cpu_mode(int) {}
WEAK void pgxp_set_tolerance(float) {}

// ---- machine core: precise slicing, vsync-query sites
WEAK void psx_precise_slice_init_from_env() {}
WEAK u64 g_slice_fired = 0, g_slice_irq_taken = 0;
WEAK u32 g_slice_exit_pc = 0, g_slice_exit_reason = 0, g_slice_exit_iter = 0,
         g_slice_exit_dispatchable = 0, g_slice_exit_dirty = 0, g_slice_exit_in_text = 0,
         g_slice_exit_want = 0;
WEAK void psx_vsync_query_hle_add_event_horizon_site(u32) {}
WEAK void psx_vsync_query_hle_add_extra_event_horizon_site(u32) {}

// ---- diagnostics and the self-check
WEAK void debug_server_shutdown() {}
WEAK void psx_selfcheck_init(CPUState*, u32, u32) {}
