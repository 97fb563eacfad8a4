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

#include "platform/types.h"

// game.toml [netplay] local_viewport: 1 "vertical_split".
extern int g_netplay_local_viewport;
// Pads offered when not in netplay: the configured players, 1..2.
extern int g_offline_pad_count;

// ---- video (game.toml [video], then settings.toml, then the environment)
extern int g_video_scale;     // internal resolution factor, 1..4
extern bool g_video_aa;
extern int g_video_fmv_filter;
extern bool g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_video_aspect_num, g_video_aspect_den;
extern int g_low_latency_input;
extern int g_video_vsync;  // 1 on, 0 off, -1 adaptive
extern int g_frame_interpolation, g_frame_interpolation_fps;
extern int g_smooth_60fps;
extern int g_fmv_skip_total_table, g_fmv_skip_movie_id, g_fmv_skip_no_xa;
extern int g_fmv_skip_no_xa_hold, g_fmv_skip_end_total;
extern int g_auto_skip_fmv;
extern int g_fullscreen;  // 0 windowed, 1 desktop full screen, 2 exclusive
extern int g_gl_fbo_present;
// Guest frame period and the period presentation paces to (ms; 0 uncapped).
extern double g_guest_frame_period_ms, g_frame_period_ms;

// ---- hotkeys
extern int g_hotkey_pad_rewind, g_hotkey_pad_save_state_menu;

// ---- widescreen values the frontend keeps for the projection
extern int g_ws_native_wide;
extern u32 g_ws_anchor_addr;
extern bool g_ws_hud_sprt;

// ---- load acceleration as configured (a mod may select it)
extern int g_turbo_load_wall_multiplier, g_turbo_load_release_frames;
