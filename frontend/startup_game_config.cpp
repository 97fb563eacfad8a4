// The headless switch, the game.toml to use and everything start-up takes
// from it. Without a game.toml the defaults stand and none of this runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/game_config.h"
#include "core/dirty_ram.h"
#include "core/psx_cycles.h"
#include "core/traps.h"
#include "frontend/frontend_globals.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "input/players.h"
#include "input/sio.h"
#include "mods/text_xlate.h"
#include "platform/env.h"
#include "render_gl/speed_control.h"

namespace fs = std::filesystem;
using KorvalithV4::GameConfig;
using KorvalithV4::RuntimeConfig;

namespace {

// Checked before any game.toml is looked for, so PSX_HEADLESS works on a start without a config
// file. It can turn headless on but not off: PSX_HEADLESS=0 leaves g_headless as it was.
platform::EnvSwitch s_env_headless{"PSX_HEADLESS", platform::EnvRule::kSetNotZero};
platform::EnvSwitch s_env_gl_force_cpu_present{"PSX_GL_FORCE_CPU_PRESENT",
                                               platform::EnvRule::kSetNotZero};

// Kept after the file itself is released, for the messages that name it.
std::string s_active_config_path;

// A path given as an argument counts as present even when it cannot be found, so the later load
// fails with a message instead of the game starting on defaults. The implicit game.toml is
// optional: if the lookup finds nothing, the start goes on without one.
void choose_game_toml(StartupValues& s) {
  if (s.game_argument) {
    const fs::path p(s.game_argument);
    fs::path use = p;
    if (!p.is_absolute()) {
      const fs::path found = resolve_existing_runtime_path(p.string(), s.argv0);
      if (!found.empty()) use = found;
    }
    s.game_toml = use.string();
    s.have_game_toml = true;
  } else {
    const fs::path found = resolve_existing_runtime_path("game.toml", s.argv0);
    s.have_game_toml = !found.empty();
    if (s.have_game_toml) s.game_toml = found.string();
  }
  s_active_config_path = s.game_toml;
  // The global is a raw pointer into s_active_config_path, so that string must not change while
  // the pointer is in use. Null means the start has no config file.
  g_active_config_path = s.have_game_toml ? s_active_config_path.c_str() : nullptr;
}

// The match is exact, so any other text, "Adaptive" or an empty one included, gives 0.
int viewport_aspect_code(const std::string& text) {
  if (text == "16:9") return 1;
  if (text == "21:9") return 2;
  if (text == "adaptive") return 3;
  return 0;
}

void take_game_identity(StartupValues& s, const GameConfig& c) {
  s.name = c.name;
  s.id = c.id;
  s.region = c.region;
  s.configured_players = c.players;
  // The offline pad count is held to 1 or 2 while configured_players keeps the raw number: players
  // = 4 gives 2 pads, and 0 gives 1.
  g_offline_pad_count = std::clamp(c.players, 1, 2);
  s.disc_crc = c.disc_crc;
  s.has_disc_crc = c.has_disc_crc;
  g_netplay_disc_expect = c.netplay;
  g_netplay_local_viewport = c.local_viewport == "vertical_split" ? 1 : 0;
  g_netplay_local_viewport_aspect = viewport_aspect_code(c.local_viewport_aspect);
}

// Serials and fingerprints are filed under the upper-case file stem, so "discs/Game One.cue"
// becomes "GAME ONE". check_netplay_disc builds the same key, and the two must change together.
// Discs with the same stem share one entry, where the later non-empty value wins.
void take_disc_list(StartupValues& s, const GameConfig& c) {
  s.discs = c.discs;
  g_disc_serials.clear();
  g_disc_netplay_fps.clear();
  for (size_t i = 0; i < c.discs.size(); ++i) {
    const std::string key = uppercase_ascii(c.discs[i].stem().string());
    // Both lists run parallel to discs but may be shorter or hold blanks. Such a disc gets no
    // entry, so a failed lookup means nothing was configured for it.
    if (i < c.disc_serials.size() && !c.disc_serials[i].empty())
      g_disc_serials[key] = c.disc_serials[i];
    if (i < c.required_disc_fps.size() && !c.required_disc_fps[i].empty())
      g_disc_netplay_fps[key] = c.required_disc_fps[i];
  }
  if (!c.discs.empty()) s.disc_path = c.discs.front().string();
}

void take_runtime_paths_and_language(StartupValues& s, const GameConfig& c) {
  const RuntimeConfig& rt = c.runtime;
  if (rt.has_memcard_dir) s.state_dir = rt.memcard_dir.string();
  if (rt.has_window_title) s.display_title = rt.window_title;
  text_xlate_init(c.project_root.string().c_str(), rt.language.c_str());
  s.language = rt.language;
  if (rt.has_disc_speed) s.disc_speed = rt.disc_speed;
  // apply_disc_speed ignores a budget of 0 or less and leaves the drive's rate alone.
  s.instant_budget = static_cast<int>(rt.instant_max_per_frame);
  s.warm_routes = rt.warm_cd_routes;
}

// The two load keys lead to nothing but the message. turbo_audio_sink still counts, but it can
// only switch the sink on here: a false value leaves both globals as they were.
void report_deprecated_turbo_keys(const RuntimeConfig& rt) {
  if (rt.has_turbo_loads || rt.has_offer_turbo_loads) {
    const bool both = rt.has_turbo_loads && rt.has_offer_turbo_loads;
    std::printf("korvalith: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration "
                "is off unless the player enables the \"Fast Loading (host pacing)\" mod. Remove "
                "the key from game.toml.\n",
                rt.has_turbo_loads ? "turbo_loads" : "", both ? " / " : "",
                rt.has_offer_turbo_loads ? "offer_turbo_loads" : "");
  }
  if (rt.turbo_audio_sink) {
    g_turbo_audio_sink_config_enabled = 1;
    g_turbo_audio_sink_enabled = 1;
    std::printf("korvalith: turbo_audio_sink enabled (opt-in)\n");
  }
}

void decide_idle_skip(const RuntimeConfig& rt) {
  const char* env = std::getenv("PSX_IDLE_SKIP");
  // Once set, the variable decides alone, and it enables only when it starts with '1'.
  // PSX_IDLE_SKIP=yes or an empty value turns idle skip off even if game.toml asks for it.
  const bool on = env ? env[0] == '1' : rt.idle_skip;
  g_idle_skip_enabled = on ? 1 : 0;
  std::printf("korvalith: idle_skip %s%s\n", on ? "enabled" : "disabled",
              env ? " (environment override)" : "");
}

void arm_slicing_and_vsync_sites(const GameConfig& c) {
  psx_precise_slice_init_from_env();
  for (u32 a : c.event_horizon_sites) psx_vsync_query_hle_add_event_horizon_site(a);
  for (u32 a : c.event_horizon_extra_sites) psx_vsync_query_hle_add_extra_event_horizon_site(a);
}

// game.toml's [video] as defaults; settings.toml may override them.
void take_video_block(StartupValues& s, const RuntimeConfig& rt) {
  // Taken as written; startup_select_renderer clamps it to 1..4 before the renderer gets it.
  g_video_scale = static_cast<int>(rt.supersampling);
  if (rt.window_width > 0) {
    g_video_win_w = static_cast<int>(rt.window_width);
    g_video_win_w_explicit = true;
  }
  g_video_aa = rt.antialiasing;
  g_video_pgxp_tolerance = static_cast<float>(rt.pgxp_tolerance);
  g_video_scanline_strength = static_cast<float>(rt.scanline_strength);
  g_video_texfilter = rt.texture_filtering;
  g_video_fmv_filter = rt.fmv_filter;
  g_video_geometry_correction = rt.geometry_correction;
  g_video_perspective_texturing = rt.perspective_texturing;
  g_video_pgxp_cpu_mode = rt.pgxp_cpu_mode;
  g_video_renderer = rt.renderer;
  g_video_screen = rt.crt_filter;
  g_video_scanlines = rt.scanlines;
  g_video_aspect_num = rt.aspect_num;
  g_video_aspect_den = rt.aspect_den;
  g_low_latency_input = rt.low_latency_input;
  g_video_vsync = rt.vsync;
  g_frame_interpolation = rt.frame_interpolation;
  g_frame_interpolation_fps = rt.frame_interpolation_fps;
  g_fmv_skip_total_table = static_cast<int>(rt.fmv_skip_total_table);
  g_fmv_skip_movie_id = static_cast<int>(rt.fmv_skip_movie_id);
  g_fmv_skip_no_xa = rt.fmv_skip_no_xa;
  g_fmv_skip_no_xa_hold = static_cast<int>(rt.fmv_skip_no_xa_hold);
  // Zero keeps the value already in the global, unlike the fields above, which are copied even
  // when they are 0.
  if (rt.fmv_skip_end_total != 0) g_fmv_skip_end_total = static_cast<int>(rt.fmv_skip_end_total);
  s.vulkan_offered = rt.offer_vulkan;
}

void set_up_widescreen(const GameConfig& c) {
  g_ws_anchor_addr = c.sprite_anchor_addr;
  g_ws_hud_sprt = c.hud_sprt_squash;
  g_ws_native_wide = c.native_wide;
  gl_renderer_set_wide_fast(!c.nw_full_mirror);
  KorvalithV4::apply_widescreen_setters(c);
}

void take_audio_and_controller(StartupValues& s, const RuntimeConfig& rt) {
  g_audio_spu_hq = rt.spu_hq;
  g_auto_skip_fmv = rt.auto_skip_fmv;
  // One flag covers both pad modes, while devices are flagged per player: a file that sets just
  // p1_device leaves the second player's device alone.
  if (rt.has_pad_modes) {
    s.player_mode[0] = rt.p1_mode;
    s.player_mode[1] = rt.p2_mode;
  }
  if (rt.has_p1_device) s.player_device[0] = rt.p1_device;
  if (rt.has_p2_device) s.player_device[1] = rt.p2_device;
  s.lock_mode = rt.lock_mode;
  if (rt.has_deadzone) {
    s.default_deadzone = rt.deadzone;
    s.player_deadzone[0] = s.player_deadzone[1] = rt.deadzone;
  }
  if (rt.has_anti_deadzone) controller_anti_deadzone = rt.anti_deadzone;
  if (rt.has_multitap_port) sio_set_multitap_port(rt.multitap_port == 2);
  if (rt.has_multitap_analog) sio_set_multitap_analog(rt.multitap_analog);
  sio_set_legacy_cfg(rt.legacy_pad_config);
  // Has to follow the pad modes above, so that the locked modes hold the final choice, or the
  // earlier default where the file gave none.
  s.locked_mode[0] = s.player_mode[0];
  s.locked_mode[1] = s.player_mode[1];
}

void take_program_and_bios_choices(StartupValues& s, const GameConfig& c) {
  if (s_env_gl_force_cpu_present.on()) g_gl_fbo_present = 0;
  // An entry_pc of 0 stands for no known game entry: save states then stay off and fntrace gets no
  // range.
  s.entry_pc = c.entry_pc;
  s.load_address = c.load_address;
  s.exe_path = c.exe.string();
  s.fast_boot = c.runtime.fast_boot;
  s.bios_hle = c.runtime.bios_hle;
  s.bios_hle_keep_intro = c.runtime.bios_hle_keep_intro;
  s_openbios_allowed = c.runtime.openbios;
  psx_hle_scheduler_set_default(c.runtime.hle_scheduler);
}

// A bound only counts when it lies above the first 64 KiB; the segment
// bits of a KSEG address are dropped.
void set_overlay_region_bounds(const GameConfig& c) {
  // A load address of 0x80010000 with a text size of 0x80000 ends at 0x80090000, which masks to
  // 0x90000 and becomes the floor.
  const u32 end = (c.load_address + c.text_size) & 0x1FFFFFFFu;
  if (end > 0x10000) g_overlay_region_floor = end;
  const u32 lo = c.load_address & 0x1FFFFFFFu;
  // In that example lo is exactly 0x10000, so g_text_image_lo keeps its value; loading at
  // 0x80018000 would set it to 0x18000. The test compares with the floor just derived, before any
  // override below.
  if (lo > 0x10000 && lo < g_overlay_region_floor) g_text_image_lo = lo;
  const RuntimeConfig& rt = c.runtime;
  // A configured floor replaces the derived one, and the environment replaces both. Values whose
  // physical part is below 0x10000, such as 0 or 0x80000000, are ignored.
  if (rt.has_overlay_region_floor && (rt.overlay_region_floor & 0x1FFF0000u) != 0)
    g_overlay_region_floor = rt.overlay_region_floor & 0x1FFFFFFFu;
  const char* env = std::getenv("PSX_OVERLAY_REGION_FLOOR");
  if (env && *env) {
    const u32 v = static_cast<u32>(std::strtoul(env, nullptr, 0));
    if ((v & 0x1FFF0000u) != 0) g_overlay_region_floor = v & 0x1FFFFFFFu;
  }
  std::printf("korvalith: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              g_overlay_region_floor, g_text_image_lo);
}

// The values are copied because the GameConfig is a local of startup_read_game_config and is gone
// once that returns. With the cache off, s.overlay is left untouched.
void remember_overlay_setup(StartupValues& s, const GameConfig& c) {
  const RuntimeConfig& rt = c.runtime;
  s.overlay_wanted = rt.overlay_cache;
  if (!s.overlay_wanted) return;
  OverlayStartup& o = s.overlay;
  o.project_root = c.project_root.string();
  o.native_block = rt.overlay_native_block;
  o.config_hash = KorvalithV4::overlay_codegen_config_hash(c);
  o.backend = rt.overlay_backend;
  o.has_autocompile_cmd = rt.has_overlay_autocompile_cmd;
  o.autocompile_cmd = rt.overlay_autocompile_cmd;
  o.has_autocompile_cmd_tcc = rt.has_overlay_autocompile_cmd_tcc;
  o.autocompile_cmd_tcc = rt.overlay_autocompile_cmd_tcc;
  o.capture_history = rt.overlay_capture_history;
  o.capture_persist_dir = rt.overlay_capture_persist_dir;
}

}  // namespace

// Returns false only when the chosen file fails to load; having no file is a success. It has to
// run before the machine start-up steps, which read the paths, video globals and entry_pc set
// here.
bool startup_read_game_config(StartupValues& s) {
  if (s_env_headless.on()) g_headless = 1;
  choose_game_toml(s);
  if (!s.have_game_toml) return true;
  GameConfig c;
  try {
    c = KorvalithV4::load_game_config(s.game_toml);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvalith: failed to load --game %s: %s\n", s.game_toml.c_str(), e.what());
    return false;
  }
  take_game_identity(s, c);
  take_disc_list(s, c);
  take_runtime_paths_and_language(s, c);
  report_deprecated_turbo_keys(c.runtime);
  decide_idle_skip(c.runtime);
  arm_slicing_and_vsync_sites(c);
  take_video_block(s, c.runtime);
  set_up_widescreen(c);
  take_audio_and_controller(s, c.runtime);
  take_program_and_bios_choices(s, c);
  set_overlay_region_bounds(c);
  remember_overlay_setup(s, c);
  std::printf("korvalith: loaded game config %s (%s, %s)\n", s.game_toml.c_str(), c.name.c_str(),
              c.id.c_str());
  return true;
}
