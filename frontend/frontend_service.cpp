/*
 * Turns requests from save states, mods and the debug server into writes to the frontend's global
 * settings. A mod setter checks its arguments before it touches a global, so a refusal leaves the
 * old values standing. The two restore handlers drop presentation state that belongs to the time
 * before the restore and restage the renderers. Screenshots cross threads in three steps: a
 * request stages a name under a mutex, a presenter takes it, and the result is published through
 * two atomics that the requester reads. The other globals have no lock here.
 */
#include "frontend/frontend_service.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "audio/psx_sdl_audio.h"
#include "disc/cdrom.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "frontend/runtime_perf_diag.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/mdec.h"
#include "input/players.h"
#include "input/sio.h"
#include "mods/mod_runtime.h"
#include "platform/file_util.h"
#include "render_gl/frame_pacing.h"
#include "render_gl/frame_smoothing.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_osd.h"
#include "render_gl/present_helpers.h"
#include "render_gl/presentation.h"
#include "render_gl/savestate_menu_loop.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "render_gl/vblank_diag.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"
#include "state/savestate_menu.h"

namespace mod_frame_hooks {
// mod_register_frame_hook appends here without looking for duplicates, so a function registered
// twice is called twice.
std::vector<void (*)()> hooks;
}

bool g_ws_adaptive_view = false;
int g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;

namespace {

constexpr int kShotPathSize = 512;

// The debug server stages from its own thread; the presenters take on the
// main one.
std::mutex s_present_shot_mtx;
// Path and pending flag change together under the mutex above. There is one slot: a second request
// before a take replaces the first name.
char s_present_shot_path[kShotPathSize] = {};
bool s_present_shot_pending = false;
std::atomic<u32> s_present_shot_seq{0};
std::atomic<int> s_present_shot_ok{0};  // read by the requester's thread

// 4:3 through 32:9, both terms 1..99.
bool aspect_in_range(unsigned num, unsigned den) {
  // Ratios are compared by cross-multiplying, which stays exact in integers and includes both
  // ends: 4:3 gives 12 >= 12, 32:9 gives 288 >= 288, while 5:4 fails on 15 >= 16. The 1..99 tests
  // come first and keep the products small.
  return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4 && den * 32 >= num * 9;
}

// 0, or 60..1000.
bool rate_in_range(unsigned fps) { return fps == 0 || (fps >= 60 && fps <= 1000); }

// The pads as the post-load hold gives them: nothing held, sticks at rest.
void release_pads_for_hold() {
  for (int slot = 0; slot < 2; ++slot) {
    // Pad buttons are active low, so sixteen set bits mean nothing is pressed; 0x80 is the middle
    // of a stick axis that runs 0..255.
    sio_set_pad_state_slot(slot, 0xFFFF);
    sio_set_pad_sticks(slot, 0x80, 0x80, 0x80, 0x80);
  }
}

// What a restore leaves stale in presentation whichever way it came.
void restage_renderers() {
  // Both renderers are told, without a test for which is active, because the restore replaced the
  // video memory they had staged.
  gl_renderer_restage_vram_after_savestate();
  vk_renderer_restage_vram_after_savestate();
  gl_renderer_invalidate_present();
}

}  // namespace

extern "C" {

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
  char msg[64];
  int n = 0;
  if (!is_load) {
    if (ok) psx_savestate_menu_note_slots_changed();
    n = std::snprintf(msg, sizeof msg, ok ? "Saved slot %d" : "Save failed slot %d", slot + 1);
  } else {
    // The buttons that chose "load" must not reach the restored game, nor
    // those of the sample still in the port until the next vblank.
    if (ok) {
      savestate_menu_set_input_guards();
      release_pads_for_hold();
    }
    n = std::snprintf(msg, sizeof msg, ok ? "Loaded slot %d" : "Load failed slot %d", slot + 1);
  }
  // A failure says why on screen too, not only on stderr.
  const char* why = ok ? "" : savestate_last_failure_reason();
  // snprintf returns the length it wanted, which can exceed the buffer, so n is checked before it
  // serves as an offset; otherwise sizeof msg - n would wrap to a huge size. "Save failed slot 3"
  // is 18 characters, which leaves 46 bytes for the reason and terminator, and a longer reason is
  // cut.
  if (why[0] != 0 && n > 0 && static_cast<size_t>(n) < sizeof msg)
    std::snprintf(msg + n, sizeof msg - n, ": %s", why);
  host_osd_push(msg, 2000);
}

void psx_frontend_on_savestate_loaded(void) {
  mod_runtime_on_savestate_loaded();
  // The next three lines discard what was remembered about frames shown before the load and ask
  // for a present of the restored picture.
  s_disabled_frame_presented = false;
  s_force_present_after_load = true;
  g_smooth_60_state = Smooth60State{};
  s_frame_pacer.deadline = 0;
  vblank_diag_fps_reset_sample();
  g_audio_cycle_resync = 1;
  gpu_depth24_on_savestate_loaded();
  s_d24_cutover_blank = 0;
  s_d24_saw_gap = 0;
  // Seeded from the restored display rather than cleared: a state saved in 24-bit mode starts at
  // 1, as if the previous frame had been 24-bit too.
  s_d24_prev_mdec = gpu_display_is_depth24() ? 1 : 0;
  restage_renderers();
  post_load_probe_arm();
}

void psx_frontend_on_rb_snap_loaded(void) {
  // This path is lighter than a full load: mods, smoothing history, the pacer deadline and the FPS
  // sample stay as they are.
  const bool depth24 = gpu_display_is_depth24() != 0;
  const bool movie = mdec_recently_active(8) != 0;
  g_audio_cycle_resync = 1;
  gpu_depth24_on_savestate_loaded();
  s_d24_cutover_blank = 0;
  // Only a restore into 24-bit, movie or streaming state resets the tracking and forces a present.
  // A pending stream alone leaves s_d24_prev_mdec at 0; a 24-bit display or recent decoder
  // activity makes it 1.
  if (depth24 || movie || cdrom_fmv_stream_pending() || cdrom_xa_stream_active()) {
    s_d24_saw_gap = 0;
    s_d24_prev_mdec = depth24 || movie ? 1 : 0;
    s_disabled_frame_presented = false;
    s_force_present_after_load = true;
  }
  restage_renderers();
  psx_netplay_on_rb_snap_loaded();
}

void mod_register_frame_hook(void (*fn)()) {
  if (fn) mod_frame_hooks::hooks.push_back(fn);
}

void psx_smooth_60fps_set(unsigned on) { g_smooth_60fps = on != 0 ? 1 : 0; }

void psx_video_set_scanlines(int on, float strength) {
  g_video_scanlines = on != 0;
  if (strength >= 0.0f && strength <= 1.0f) g_video_scanline_strength = strength;  // NaN fails both
  gl_renderer_set_scanlines(g_video_scanlines ? 1 : 0, g_video_scanline_strength);
}

int psx_mod_set_fixed_display_aspect(unsigned num, unsigned den) {
  if (!aspect_in_range(num, den)) {
    std::fprintf(stderr, "korvalith: mod rejected invalid display aspect %u:%u\n", num, den);
    return 0;
  }
  g_video_aspect_num = static_cast<int>(num);
  g_video_aspect_den = static_cast<int>(den);
  g_ws_adaptive_view = false;
  std::printf("korvalith: mod selected fixed display aspect %u:%u\n", num, den);
  return 1;
}

int psx_mod_set_adaptive_display_aspect(unsigned num, unsigned den) {
  if (!aspect_in_range(num, den)) {
    std::fprintf(stderr, "korvalith: mod rejected invalid adaptive display aspect %u:%u\n", num, den);
    return 0;
  }
  g_ws_adaptive_max_num = static_cast<int>(num);
  g_ws_adaptive_max_den = static_cast<int>(den);
  g_ws_adaptive_view = true;
  std::printf("korvalith: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
              g_video_aspect_num, g_video_aspect_den, num, den);
  return 1;
}

int psx_mod_set_native_vblank_rate(unsigned fps) {
  if (!rate_in_range(fps)) {
    std::fprintf(stderr, "korvalith: mod rejected invalid native VBlank rate %u FPS\n", fps);
    return 0;
  }
  if (fps == 0) {
    // A period of 0 stands for no pacing, and vsync goes off too because the display would
    // otherwise still hold frames back.
    g_guest_frame_period_ms = g_frame_period_ms = 0.0;
    g_video_vsync = 0;
    std::printf("korvalith: mod selected uncapped native guest VBlank pacing\n");
    return 1;
  }
  // The guest and presentation periods move together; 1000.0 makes this a floating-point division,
  // so 120 gives 8.3333 ms and 144 gives 6.9444 ms.
  g_guest_frame_period_ms = g_frame_period_ms = 1000.0 / fps;
  // A 60 Hz panel can still pace 60 frames by its own vsync.
  if (fps != 60) g_video_vsync = 0;
  std::printf("korvalith: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps,
              g_frame_period_ms);
  return 1;
}

int psx_mod_set_frame_interpolation(unsigned fps) {
  if (!rate_in_range(fps)) {
    std::fprintf(stderr, "korvalith: mod rejected invalid interpolated frame rate %u FPS\n", fps);
    return 0;
  }
  // Stores settings only; open_opengl passes the interpolation values to the renderer when the
  // presenter opens. The guest period is not touched.
  g_video_renderer = 1;
  g_video_vsync = 0;
  g_frame_interpolation = 1;
  g_frame_interpolation_fps = static_cast<int>(fps);
  if (fps != 0)
    std::printf("korvalith: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                "remains stock (no motion vectors)\n",
                fps);
  else
    std::printf("korvalith: mod selected display-refresh presentation-only temporal blending; guest timing "
                "remains stock (no motion vectors)\n");
  return 1;
}

int psx_mod_set_frame_interpolation_blend(unsigned blend) {
  if (blend > 1) {
    std::fprintf(stderr, "korvalith: mod rejected invalid frame-interpolation blend %u\n", blend);
    return 0;
  }
  g_frame_interpolation_blend = static_cast<int>(blend);
  std::printf("korvalith: frame-interpolation blend = %s\n", blend ? "motion-adaptive clarity" : "linear crossfade");
  return 1;
}

int psx_mod_set_auto_skip_fmv(unsigned v) {
  if (v > 1) {
    std::fprintf(stderr, "korvalith: mod rejected invalid auto-skip-FMV value %d\n", static_cast<int>(v));
    return 0;
  }
  g_auto_skip_fmv = static_cast<int>(v);
  std::printf("korvalith: mod %s automatic FMV skipping\n", v ? "enabled" : "disabled");
  return 1;
}

int psx_mod_set_bezel_artwork(const char* path) {
  if (!path || !*path) {
    std::fprintf(stderr, "korvalith: mod rejected empty bezel artwork path\n");
    return 0;
  }
  // Only the name is kept here; load_bezel reads the image once an OpenGL context exists, so a
  // missing or bad file is accepted now and reported then.
  g_bezel_path = path;
  g_video_renderer = 1;
  std::printf("korvalith: mod selected bezel artwork %s\n", path);
  return 1;
}

int psx_mod_set_load_acceleration(unsigned multiplier, unsigned release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr, "korvalith: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                 release_frames);
    return 0;
  }
  g_mod_load_wall_multiplier = static_cast<int>(multiplier);
  g_mod_load_release_frames = static_cast<int>(release_frames);
  return 1;
}

int psx_mod_set_disc_speed(unsigned divisor, unsigned instant_budget) {
  const bool ok = (divisor >= 1 && divisor <= 1024) || (divisor == 0 && instant_budget >= 1 && instant_budget <= 256);
  if (!ok) {
    std::fprintf(stderr, "korvalith: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                 instant_budget);
    return 0;
  }
  g_mod_disc_speed_divisor = static_cast<int>(divisor);
  // -1 marks the instant budget as unused. (4, 999) is accepted and stores divisor 4 with rate -1,
  // (0, 16) stores 0 and 16, and (0, 0) is refused.
  g_mod_disc_instant_rate = divisor != 0 ? -1 : static_cast<int>(instant_budget);
  return 1;
}

int psx_mod_set_controller_mode_override(unsigned player, unsigned mode) {
  // The player number indexes the override array directly, so this test is also its bounds check.
  if (player > 1 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "korvalith: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
    return 0;
  }
  g_mod_controller_mode_override[player] = static_cast<int>(mode);
  return 1;
}

int psx_mod_set_controller_presentation_policy(unsigned player, int (*fn)(const ControllerPolicyQuery*),
                                               unsigned initial_mode, unsigned flag) {
  if (player > 1 || !fn || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "korvalith: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, initial_mode);
    return 0;
  }
  g_mod_controller_policy[player] = ModControllerPolicy{fn, static_cast<int>(initial_mode), flag != 0 ? 1 : 0};
  return 1;
}

int psx_video_get_scanlines(float* strength) {
  if (strength) *strength = g_video_scanline_strength;
  return g_video_scanlines ? 1 : 0;
}

void debug_get_fmv_config(u32* auto_skip, u32* total_table, u32* movie_id, u32* no_xa_hold,
                          const char** config_path) {
  if (auto_skip) *auto_skip = static_cast<u32>(g_auto_skip_fmv);
  if (total_table) *total_table = static_cast<u32>(g_fmv_skip_total_table);
  if (movie_id) *movie_id = static_cast<u32>(g_fmv_skip_movie_id);
  if (no_xa_hold) *no_xa_hold = static_cast<u32>(g_fmv_skip_no_xa_hold);
  if (config_path) *config_path = g_active_config_path ? g_active_config_path : "(null)";
}

void psx_ws_set_native_wide(unsigned on) {
  g_ws_projection_mode = -1;
  g_ws_native_wide = on != 0 ? 1 : 0;
  refresh_widescreen_projection();
}

int psx_ws_get_native_wide(void) { return g_ws_native_wide; }

int present_shot_request(const char* path) {
  if (!path || !*path || g_headless || g_vk_active) return 0;
  // A bare name only: the file lands in the working folder beside the
  // run's other diagnostics, and a name that does not fit is refused, not
  // cut into another name.
  const size_t len = strnlen(path, kShotPathSize);
  // strnlen stops at 512, so an overlong or unterminated argument yields exactly 512 and is
  // refused before a view is built over it. A 511-character name still fits with its terminator.
  if (len >= static_cast<size_t>(kShotPathSize) || !platform::is_safe_file_name(std::string_view(path, len))) {
    std::fprintf(stderr, "korvalith: screenshot request refused: not a file name of at most %d characters\n",
                 kShotPathSize - 1);
    return 0;
  }
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  std::memcpy(s_present_shot_path, path, len + 1);
  s_present_shot_pending = true;
  return 1;
}

int present_shot_take(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  if (!s_present_shot_pending) return 0;
  // Never hand out a cut name: it would name another file. The request
  // waits for a presenter with room for it.
  const size_t len = std::strlen(s_present_shot_path);
  // A 20-character name needs a buffer of 21. With 20 the call returns 0 and the request stays
  // pending.
  if (len >= static_cast<size_t>(size)) return 0;
  std::memcpy(buf, s_present_shot_path, len + 1);
  s_present_shot_pending = false;
  return 1;
}

void present_shot_done(int ok) {
  // The result is stored before the counter moves, so a thread that sees the new count cannot read
  // the result of the shot before it.
  s_present_shot_ok.store(ok != 0 ? 1 : 0);
  s_present_shot_seq.fetch_add(1);
}

u32 present_shot_seq(void) { return s_present_shot_seq.load(); }

int present_shot_ok(void) { return s_present_shot_ok.load(); }

}  // extern "C"
