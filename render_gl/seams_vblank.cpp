// Placeholders for the modules the vblank step calls before they exist: each
// answers "nothing there" and is overridden by the real definition.
#include "render_gl/seams_vblank.h"

#include "diag/device_trace.h"
#include "render_gl/vblank_diag.h"

#define WEAK __attribute__((weak))

WEAK void overlay_autocapture_tick() {}
WEAK const CodeProvider* code_provider_active() { return nullptr; }

WEAK int psx_selfcheck_replay_input() { return 0; }
WEAK void psx_selfcheck_finish_frame(int) {}
WEAK int psx_selfcheck_resim_active() { return 0; }
WEAK int psx_selfcheck_mash_override(u16*) { return 0; }
WEAK int psx_selfcheck_input_locked() { return 0; }
WEAK void psx_selfcheck_flush_load() {}

WEAK void host_osd_push(const char*, int) {}
WEAK void host_osd_set_status(const char*) {}
WEAK void host_osd_draw_sdl(SDL_Renderer*) {}
WEAK void host_volume_adjust(int) {}
WEAK int host_volume_get() { return 100; }
WEAK void psx_savestate_menu_set_state(int, int) {}
WEAK int savestate_menu_open = 0;
WEAK int savestate_menu_slot = 0;
WEAK int savestate_menu_open_key = 0;
WEAK int savestate_menu_ignore_toggle_release = 0;
// Without the menu module nothing could close the menu: leave it at once.
WEAK void savestate_menu_run_modal() { savestate_menu_open = 0; }

WEAK void runtime_perf_diag_tick() {}
WEAK RuntimePerfSnapshot runtime_perf_snapshot(u64 now) {
  RuntimePerfSnapshot s{};
  s.time = now;
  s.frame = s_frame_count;
  s.guest_work_ticks = g_runtime_perf.guest_work_ticks;
  s.pacer_ticks = g_runtime_perf.pacer_ticks;
  s.autocapture_ticks = g_runtime_perf.autocapture_ticks;
  s.provider_poll_ticks = g_runtime_perf.provider_poll_ticks;
  return s;
}
WEAK void post_load_probe_on_vblank(int, int) {}
WEAK int present_shot_take(char*, int) { return 0; }
WEAK void present_shot_done(int) {}
WEAK std::vector<void (*)()>& mod_frame_hooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}
WEAK u32 g_savestate_input_guard_min_until = 0;
WEAK u32 g_savestate_input_guard_max_until = 0;
WEAK bool g_ws_adaptive_view = false;
WEAK int g_ws_adaptive_max_num = 16;
WEAK int g_ws_adaptive_max_den = 9;

WEAK void gpu_ws_get_debug(GpuWsDebug* out) {
  if (out) *out = GpuWsDebug{};
}
WEAK void gpu_ws_configure(int, int, u32, int, int) {}
WEAK int ws_native_wide_active() { return 0; }
WEAK int ws_nw_extra() { return 0; }

WEAK void gl_renderer_set_scanlines(int, float) {}
WEAK void gl_renderer_set_display_aspect(int, int) {}
WEAK void gl_renderer_set_swap_interval(int) {}
WEAK int gl_renderer_interpolation_owns_cadence() { return 0; }
WEAK void gl_renderer_set_interpolation_suspended(int) {}
WEAK int gl_renderer_present_vram(int, int, int, int, int, int) { return 0; }
WEAK int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
WEAK void gl_renderer_present(const u32*, int, int, int, int, int) {}
WEAK void gl_renderer_present_blank() {}
WEAK void gl_renderer_present_hold_last() {}
WEAK void gl_renderer_sync_cpu() {}
WEAK void gl_renderer_flush_cpu_uploads() {}
WEAK void gl_renderer_set_fmv_filter(int) {}

WEAK void netplay_note_present() {}
WEAK void netplay_barrier_admit(int) {}
