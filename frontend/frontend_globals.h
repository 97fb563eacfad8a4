// Start-up values of the frontend that the BIOS, disc and picker steps read.
#pragma once
#include <map>
#include <string>

// No dialogs and no message boxes (--headless or PSX_HEADLESS).
extern int g_headless;
// The redistributable BIOS image may be used (game.toml [runtime] openbios).
extern bool s_openbios_allowed;
// Where the redistributable image lives, relative to the executable's folder.
extern std::string s_bundled_bios_rel;
// The game's display name in first-run dialog texts.
extern std::string s_picker_game_name;
// Upper-case disc file stem -> boot serial that disc must carry.
extern std::map<std::string, std::string> g_disc_serials;

// ---------------------------------------------------------------------------
// Host objects and settings the start-up fills and presentation reads.
#include "platform/types.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

extern SDL_Window* sdl_window;      // main window (null headless or before set-up)
extern SDL_Renderer* sdl_renderer;  // 2-D renderer of the software road
extern SDL_Texture* sdl_texture;    // ARGB8888 streaming texture of the software road
extern u32* sdl_pixel_buf;          // software staging buffer (ARGB pixels)
extern bool g_gl_active;            // OpenGL presenter in use
extern bool g_vk_active;            // Vulkan presenter in use (never in this build)
extern u32 sdl_audio_device;        // SDL audio device id, 0 = none
extern int g_logical_w;             // logical width of the SDL renderer
extern double g_guest_frame_period_ms;  // guest frame period (NTSC 1000/59.94, PAL 20)
extern double g_frame_period_ms;        // pacing period in use, 0 = uncapped
extern int s_netplay_gl_present, s_netplay_sim_native_scale, s_netplay_sw_gpu_locked;

// Settings (game.toml, settings.toml, environment, mods).
extern int g_video_scale;
extern bool g_video_aa;
extern int g_video_fmv_filter;
extern bool g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_video_aspect_num, g_video_aspect_den;
extern int g_low_latency_input, g_video_vsync;
extern int g_frame_interpolation, g_frame_interpolation_fps;
extern int g_smooth_60fps;
extern int g_auto_skip_fmv, g_fullscreen;
extern u32 g_fmv_skip_total_table, g_fmv_skip_movie_id;
extern int g_fmv_skip_no_xa, g_fmv_skip_no_xa_hold, g_fmv_skip_end_total;
extern int g_offline_pad_count;
extern int g_gl_fbo_present;
extern int g_ws_native_wide;
extern u32 g_ws_anchor_addr;
extern bool g_ws_hud_sprt;
extern int g_turbo_loads_enabled, g_turbo_audio_sink_enabled;
extern int g_turbo_load_wall_multiplier, g_turbo_load_release_frames;
extern int g_hotkey_pad_rewind, g_hotkey_pad_save_state_menu;
