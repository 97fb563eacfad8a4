// The frontend's flat service interface: how save states, mods, the debug
// server and the presenters reach the frontend's presentation, pacing,
// widescreen and mod-override settings. Setters validate first: a rejected
// request changes nothing, says why on stderr and returns 0.
#pragma once
#include <vector>

#include "platform/types.h"

struct ControllerPolicyQuery;  // input/players.h

// Per-frame mod callbacks: the vblank step calls each, in registration
// order, once per guest vblank after the pads are sampled.
namespace mod_frame_hooks {
extern std::vector<void (*)()> hooks;
}

// The display aspect follows the window shape, up to this widest aspect.
extern bool g_ws_adaptive_view;
extern int g_ws_adaptive_max_num, g_ws_adaptive_max_den;

extern "C" {

// ---- save-state notifications (main thread)
// "Saved slot N" / "Save failed slot N" / "Loaded slot N" / "Load failed
// slot N" on screen for 2 s (N = slot + 1); a good load also opens the
// input guard window.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
// After a state was restored: mods, presentation, pacing, audio restart,
// renderers restaged; arms the post-load probe when it is switched on.
void psx_frontend_on_savestate_loaded(void);
// After a rollback snapshot was restored (the self-check's restore).
void psx_frontend_on_rb_snap_loaded(void);

// ---- mod and presentation setters (1 accepted, 0 rejected)
void mod_register_frame_hook(void (*fn)());  // null is ignored
void psx_smooth_60fps_set(unsigned on);
// A strength outside 0..1 (or NaN) keeps the stored one.
void psx_video_set_scanlines(int on, float strength);
// Aspects from 4:3 to 32:9, both terms 1..99.
int psx_mod_set_fixed_display_aspect(unsigned num, unsigned den);
int psx_mod_set_adaptive_display_aspect(unsigned num, unsigned den);
// 0 uncapped, else 60..1000 frames per second.
int psx_mod_set_native_vblank_rate(unsigned fps);
// 0 display refresh, else 60..1000 presents per second; selects OpenGL.
int psx_mod_set_frame_interpolation(unsigned fps);
int psx_mod_set_frame_interpolation_blend(unsigned blend);  // 0 linear, 1 motion-adaptive
int psx_mod_set_auto_skip_fmv(unsigned v);                 // 0 or 1
int psx_mod_set_bezel_artwork(const char* path);           // selects OpenGL
int psx_mod_set_load_acceleration(unsigned multiplier, unsigned release_frames);
// Divisor 1..1024, or divisor 0 (instant) with a budget of 1..256 sectors.
int psx_mod_set_disc_speed(unsigned divisor, unsigned instant_budget);
int psx_mod_set_controller_mode_override(unsigned player, unsigned mode);
int psx_mod_set_controller_presentation_policy(unsigned player, int (*fn)(const ControllerPolicyQuery*),
                                               unsigned initial_mode, unsigned flag);

// ---- getters and debug-server entry points
int psx_video_get_scanlines(float* strength);
// Each pointer may be null; the path is "(null)" without a game.toml.
void debug_get_fmv_config(u32* auto_skip, u32* total_table, u32* movie_id, u32* no_xa_hold,
                          const char** config_path);
void psx_ws_set_native_wide(unsigned on);
int psx_ws_get_native_wide(void);

// ---- screenshot staging (requests from any thread, takes on the main one)
// Stages a screenshot into the working folder: path must be a bare file
// name of at most 511 characters. 0 when refused, headless or on Vulkan.
int present_shot_request(const char* path);
// 1 and the staged name in buf (at most size - 1 characters) when one is
// pending, which it no longer is; else 0 and buf untouched.
int present_shot_take(char* buf, int size);
// The presenter finished the staged screenshot (ok: the file was written).
void present_shot_done(int ok);
u32 present_shot_seq(void);
int present_shot_ok(void);

}  // extern "C"
