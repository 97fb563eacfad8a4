// Temporary stand-ins for services other engineers are building now (see
// pending_vblank_services.h). Every definition here is deleted when the real
// one lands: none is weak, so a duplicate shows at link time.
#include <cstdio>
#include <cstdlib>

#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "render_gl/pending_vblank_services.h"

// Start-up: host objects and settings (initial values as the start-up
// gives them).
SDL_Window* sdl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
u32* sdl_pixel_buf = nullptr;
bool g_gl_active = false;
bool g_vk_active = false;
SDL_AudioDeviceID sdl_audio_device = 0;
int g_logical_w = 640;
double g_guest_frame_period_ms = 1000.0 / 59.94;
double g_frame_period_ms = 1000.0 / 59.94;
int s_netplay_gl_present = 0, s_netplay_sim_native_scale = 0, s_netplay_sw_gpu_locked = 0;
int g_video_scale = 1;
bool g_video_aa = true;
int g_video_fmv_filter = 0;
bool g_video_scanlines = false;
float g_video_scanline_strength = 0.5f;
int g_video_aspect_num = 4, g_video_aspect_den = 3;
int g_low_latency_input = 1, g_video_vsync = 1;
int g_frame_interpolation = 0, g_frame_interpolation_fps = 0;
int g_smooth_60fps = 0;
int g_auto_skip_fmv = 0, g_fullscreen = 0;
int g_fmv_skip_total_table = 0, g_fmv_skip_movie_id = 0;
int g_fmv_skip_no_xa = 0, g_fmv_skip_no_xa_hold = 4, g_fmv_skip_end_total = 3;
int g_offline_pad_count = 2;
int g_gl_fbo_present = 1;
int g_ws_native_wide = 1;
u32 g_ws_anchor_addr = 0;
bool g_ws_hud_sprt = false;
int g_netplay_local_viewport = 0;
int g_turbo_load_wall_multiplier = 0, g_turbo_load_release_frames = 6;
int g_hotkey_pad_rewind = 1272, g_hotkey_pad_save_state_menu = 2040;

void shutdown_runtime() {}

