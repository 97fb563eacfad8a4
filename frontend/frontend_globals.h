// Start-up values and settings of the frontend that the rest of the program
// reads: the first-run picker's texts, the video, audio, pad and hotkey
// settings start-up settles from game.toml, settings.toml and the
// environment, and what mods may choose over them.
#pragma once
#include <map>
#include <string>

#include "config/game_config.h"
#include "platform/types.h"

// No window, no dialogs, no message boxes (--headless or PSX_HEADLESS).
extern int g_headless;
// The redistributable BIOS image may be used (game.toml [runtime] openbios).
extern bool s_openbios_allowed;
// Where the redistributable image lives, relative to the executable's folder.
extern std::string s_bundled_bios_rel;
// The game's display name in first-run dialog texts.
extern std::string s_picker_game_name;
// Upper-case disc file stem -> boot serial that disc must carry.
extern std::map<std::string, std::string> g_disc_serials;
// Upper-case disc file stem -> TOC fingerprint netplay accepts.
extern std::map<std::string, std::string> g_disc_netplay_fps;
// game.toml's [netplay] disc expectation, and the fingerprint of the disc a
// session was admitted with.
extern KorvalithV4::NetplayDiscExpect g_netplay_disc_expect;
extern std::string g_session_disc_fp;
extern int g_session_netplay_disc_ok;
// game.toml [netplay] local_viewport: 1 "vertical_split"; its aspect: 1
// 16:9, 2 21:9, 3 adaptive, 0 none.
extern int g_netplay_local_viewport;
extern int g_netplay_local_viewport_aspect;
// The game.toml in use (null without one).
extern const char* g_active_config_path;
// Pads offered when not in netplay: the configured players, 1..2.
extern int g_offline_pad_count;

// ---- video (game.toml [video], then settings.toml, then the environment)
extern int g_video_renderer;  // 0 software, 1 OpenGL, 2 Vulkan
extern int g_video_scale;     // internal resolution factor, 1..4
extern int g_video_win_w;     // window width asked for, 0 = fit the display
extern bool g_video_win_w_explicit;
extern bool g_video_aa;
extern int g_video_texfilter, g_video_fmv_filter, g_video_screen;
extern int g_video_geometry_correction, g_video_perspective_texturing, g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern bool g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_video_aspect_num, g_video_aspect_den;
extern int g_low_latency_input;
extern int g_video_vsync;  // 1 on, 0 off, -1 adaptive
extern int g_frame_interpolation, g_frame_interpolation_fps, g_frame_interpolation_blend;
extern int g_smooth_60fps;
extern int g_fmv_skip_total_table, g_fmv_skip_movie_id, g_fmv_skip_no_xa;
extern int g_fmv_skip_no_xa_hold, g_fmv_skip_end_total;
extern int g_auto_skip_fmv;
extern int g_fullscreen;  // 0 windowed, 1 desktop full screen, 2 exclusive
extern int g_gl_fbo_present;
// Guest frame period and the period presentation paces to (ms; 0 uncapped).
extern double g_guest_frame_period_ms, g_frame_period_ms;

// ---- audio, rewind, hotkeys, pads
extern int g_audio_freq;
extern bool g_audio_spu_hq;
extern int g_rewind_enabled, g_rewind_depth, g_rewind_interval;
extern int g_hotkey_pad_rewind, g_hotkey_pad_save_state_menu;

// ---- widescreen values the frontend keeps for the projection
extern int g_ws_native_wide;
extern u32 g_ws_anchor_addr;
extern bool g_ws_hud_sprt;

// ---- load acceleration as configured (a mod may select it)
extern int g_turbo_audio_sink_config_enabled;
extern int g_turbo_load_wall_multiplier, g_turbo_load_release_frames;

// ---- what mod plugins chose at start-up (-1: nothing)
extern std::string g_bezel_path;
extern int g_mod_load_wall_multiplier, g_mod_load_release_frames;
extern int g_mod_disc_speed_divisor, g_mod_disc_instant_rate;
extern int g_mod_controller_mode_override[2];
struct ModControllerPolicy;  // input/players.h
extern ModControllerPolicy g_mod_controller_policy[2];
