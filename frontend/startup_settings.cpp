// settings.toml over game.toml, the features mods own, the environment
// overrides, the writable-state directory, game options, mods, the overlay
// set-up and the launch title and renderer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "config/game_options.h"
#include "config/user_settings.h"
#include "frontend/disc_resolve.h"
#include "frontend/frontend_globals.h"
#include "frontend/launcher.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "input/players.h"
#include "input/sio.h"
#include "mods/text_xlate.h"
#include "render_gl/speed_control.h"

namespace fs = std::filesystem;
using KorvalithV4::UserSettings;
using KorvalithV4::mod_runtime_clear_for_netplay;
using KorvalithV4::mod_runtime_commit;
using KorvalithV4::mod_runtime_initialize;

namespace {

// Moves a settings.toml that is not TOML aside, by one rename that replaces
// an older ".bad" (so there is never a moment without a copy), and says so.
void set_broken_settings_aside(const fs::path& path) {
  fs::path bad = path;
  // This appends to the whole name, giving settings.toml.bad, rather than replacing the .toml
  // extension.
  bad += ".bad";
  std::error_code ec;
  fs::rename(path, bad, ec);
  std::string text =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
      "(renderer, BIOS/disc paths, everything).\n\n";
  text += ec ? "The broken file was left at:\n" + path.string()
             : "The broken file was preserved as:\n" + bad.string();
  text += "\n\nFix the syntax error and restore the file, or set your options again from the "
          "launcher (a fresh settings.toml will be written).";
  launcher_warning("Settings file ignored", text);
}

// Gives the rest of start-up a UserSettings in all cases. A read failure and a syntax error both
// end in a default-constructed one, so the apply functions need no error path. The two differ in
// what happens to the file: only one that was read but did not parse is renamed.
UserSettings read_user_settings(const StartupValues& s) {
  const fs::path path = exe_dir_from_argv(s.argv0) / "settings.toml";
  UserSettings u = KorvalithV4::load_user_settings(path);
  if (u.read_failed) {
    // Nothing is known to be wrong with the file itself: it stays where it
    // is, untouched, and this run uses the defaults.
    launcher_warning("Settings file not read",
                     "settings.toml could not be read (" + u.read_error +
                         "), so this run uses the default settings.\n\nThe file was left as it "
                         "is.");
    return UserSettings{};
  }
  if (!u.parse_failed) return u;
  // The box only says the file is broken; what is wrong with it goes to the
  // log, by name.
  std::fprintf(stderr, "korvalith: %s: %s\n", path.string().c_str(), u.parse_error.c_str());
  set_broken_settings_aside(path);
  return UserSettings{};
}

// A value is copied only when its has_ flag is set, so a key absent from settings.toml leaves what
// an earlier start-up step put there. Most values go to globals; fast_boot and bios_hle go into
// StartupValues instead.
void apply_video_settings(StartupValues& s, const UserSettings& u) {
  if (u.has_renderer) {
    g_video_renderer = u.renderer;
    // Renderer 2 is Vulkan and 1 is OpenGL here. The fallback changes only this run's global, not
    // the saved setting.
    if (g_video_renderer == 2 && !s.vulkan_offered) {
      std::printf("korvalith: settings requested Vulkan, but this game does not offer Vulkan in the "
                  "launcher; using OpenGL.\n");
      g_video_renderer = 1;
    }
  }
  if (u.has_supersampling) g_video_scale = u.supersampling;
  if (u.has_window_width) {
    g_video_win_w = u.window_width;
    // A width of 0 or less is still stored, but it does not count as a width the user asked for.
    if (u.window_width > 0) g_video_win_w_explicit = true;
  }
  if (u.has_antialiasing) g_video_aa = u.antialiasing;
  if (u.has_texture_filtering) g_video_texfilter = u.texture_filtering;
  if (u.has_fmv_filter) g_video_fmv_filter = u.fmv_filter;
  if (u.has_geometry_correction) g_video_geometry_correction = u.geometry_correction;
  if (u.has_perspective_texturing) g_video_perspective_texturing = u.perspective_texturing;
  if (u.has_crt_filter) g_video_screen = u.crt_filter;
  if (u.has_scanlines) g_video_scanlines = u.scanlines;
  if (u.has_scanline_strength) g_video_scanline_strength = static_cast<float>(u.scanline_strength);
  // This value does not outlast startup_apply_user_settings: clamp_mod_owned_features sets it back
  // to 0 and logs that it did.
  if (u.has_auto_skip_fmv) g_auto_skip_fmv = u.auto_skip_fmv;
  // The key only triggers a notice. g_turbo_loads_enabled is not set from it; apply_mod_choices
  // switches that on when a mod has picked a multiplier.
  if (u.has_turbo_loads && u.turbo_loads)
    std::printf("korvalith: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; "
                "enable the \"Fast Loading (host pacing)\" mod instead. The stale key is dropped on "
                "the next settings save.\n");
  if (u.has_fast_boot) s.fast_boot = u.fast_boot;
  if (u.has_bios_hle) s.bios_hle = u.bios_hle;
  if (u.has_fullscreen) g_fullscreen = u.fullscreen;
  // Numerator and denominator are taken as a pair. A ratio other than 4:3 is later put back to 4:3
  // by clamp_mod_owned_features.
  if (u.has_aspect_ratio) {
    g_video_aspect_num = u.aspect_num;
    g_video_aspect_den = u.aspect_den;
  }
  if (u.has_low_latency_input) g_low_latency_input = u.low_latency_input;
  if (u.has_vsync) g_video_vsync = u.vsync;
  if (u.has_frame_interpolation) g_frame_interpolation = u.frame_interpolation;
  if (u.has_frame_interpolation_fps) g_frame_interpolation_fps = u.frame_interpolation_fps;
}

void apply_audio_rewind_hotkeys(const UserSettings& u) {
  if (u.has_frequency) g_audio_freq = u.frequency;
  if (u.has_spu_hq) g_audio_spu_hq = u.spu_hq;
  if (u.has_rewind) g_rewind_enabled = u.rewind;
  if (u.has_rewind_depth) g_rewind_depth = u.rewind_depth;
  if (u.has_rewind_interval) g_rewind_interval = u.rewind_interval;
  // A saved 0 stays 0, while a value outside the accepted ranges becomes the fallback. Both
  // fallbacks used here, 1272 and 2040, lie above 1000 and so are accepted values themselves.
  if (u.has_rewind_pad) g_hotkey_pad_rewind = normalize_hotkey_pad(u.rewind_pad, 1272);
  if (u.has_save_state_menu_pad)
    g_hotkey_pad_save_state_menu = normalize_hotkey_pad(u.save_state_menu_pad, 2040);
}

void apply_paths_and_players(StartupValues& s, const UserSettings& u) {
  // A BIOS path already marked explicit wins over settings.toml, and an empty saved path is
  // ignored. Taking the saved path marks it explicit in turn.
  if (u.has_bios_path && !s.bios_explicit && !u.bios_path.empty()) {
    s.bios_path = u.bios_path.string();
    s.bios_explicit = true;
  }
  // Provisional: settle_state_directory replaces this when a directory was given on the command
  // line, and fills in the executable's directory when it is still empty.
  if (u.has_memcard_dir) s.state_dir = u.memcard_dir.string();
  if (u.has_memcard_card1) s.card_path[0] = u.memcard_card1.string();
  if (u.has_memcard_card2) s.card_path[1] = u.memcard_card2.string();
  if (u.has_memcard_enable1) s.card_enabled[0] = u.memcard_enable1;
  if (u.has_memcard_enable2) s.card_enabled[1] = u.memcard_enable2;
  // This goes straight to the SIO code instead of through StartupValues. restore_locked_modes may
  // set it to 0 afterwards, so it has to run later than this.
  if (u.has_multitap_analog) sio_set_multitap_analog(u.multitap_analog);
  if (u.has_language) s.language = u.language;
  for (int p = 0; p < 2; ++p) {
    if (u.has_pad_device[p]) s.player_device[p] = u.pad_device[p];
    if (u.has_pad_mode[p]) s.player_mode[p] = u.pad_mode[p];
    if (u.has_pad_deadzone[p]) s.player_deadzone[p] = u.pad_deadzone[p];
  }
  if (u.has_deadzone) s.default_deadzone = u.deadzone;
}

// Compares file names without folder, last extension or ASCII case, so discs/Game.cue and
// /iso/GAME.chd count as the same disc.
bool same_stem(const fs::path& a, const fs::path& b) {
  return uppercase_ascii(a.stem().string()) == uppercase_ascii(b.stem().string());
}

// Which of game.toml's discs to start with: [disc] path and [disc]
// selected, unless --disc named one.
void choose_disc(StartupValues& s, const UserSettings& u) {
  const size_t n = s.discs.size();
  if (u.has_disc_path && !s.disc_argument)
    s.disc_path = normalize_disc_path_for_launch(u.disc_path).string();
  if (n > 0) {
    // disc_index counts from 1, so entry i of s.discs has index i + 1. The n > 0 test also keeps
    // the clamp valid, since std::clamp needs its low bound not to exceed its high one. With three
    // discs, a saved 5 becomes 3 and a saved 0 becomes 1.
    s.disc_index = 1;
    if (u.has_disc_selected) s.disc_index = std::clamp<int>(u.disc_selected, 1, static_cast<int>(n));
  }
  if (s.disc_argument || n <= 1) return;
  if (u.has_disc_selected) {
    const fs::path& entry = s.discs[static_cast<size_t>(s.disc_index - 1)];
    // The saved path is kept when it names the selected disc, perhaps in another folder or format.
    // Otherwise the selection wins and the entry from the disc list is used.
    const fs::path chosen = same_stem(s.disc_path, entry) ? fs::path(s.disc_path) : entry;
    s.disc_path = normalize_disc_path_for_launch(chosen).string();
  } else if (!s.disc_path.empty()) {
    // With no saved selection the index follows the path: a match with the third entry gives i = 2
    // and disc_index 3. The first match wins; without one the index stays 1 and the path is
    // unchanged.
    for (size_t i = 0; i < n; ++i) {
      if (same_stem(s.disc_path, s.discs[i])) {
        s.disc_index = static_cast<int>(i) + 1;
        break;
      }
    }
  }
}

// Undoes the pad modes that apply_paths_and_players took from settings.toml when the modes are
// locked, so it must run after it.
void restore_locked_modes(StartupValues& s) {
  if (!s.lock_mode) return;
  s.player_mode[0] = s.locked_mode[0];
  s.player_mode[1] = s.locked_mode[1];
  if (s.player_mode[0] == 2 && s.player_mode[1] == 2) sio_set_multitap_analog(0);
}

// Skip FMVs, load acceleration, frame interpolation and widescreen come
// from mods; the legacy settings for them are switched off here.
void clamp_mod_owned_features() {
  if (g_auto_skip_fmv != 0) {
    std::printf("korvalith: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
    g_auto_skip_fmv = 0;
  }
  if (g_turbo_loads_enabled != 0) {
    std::printf("korvalith: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
    g_turbo_loads_enabled = 0;
  }
  if (g_frame_interpolation != 0 || g_frame_interpolation_fps != 0) {
    std::printf("korvalith: Frame interpolation is mod-owned for this title; ignoring the legacy "
                "Settings value\n");
    g_frame_interpolation = 0;
    g_frame_interpolation_fps = 0;
  }
  // Cross-multiplying compares the ratios without division. 16:9 gives 48 against 36 and is
  // clamped; 8:6 gives 24 against 24 and is left alone.
  if (3 * g_video_aspect_num != 4 * g_video_aspect_den) {
    std::printf("korvalith: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                g_video_aspect_num, g_video_aspect_den);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
  }
}

// Applied after the mod-owned clamps, so the environment can switch frame
// interpolation back on.
void apply_environment_overrides() {
  // An unset variable leaves the setting as it is. One that is set but holds no number reads as 0
  // through atoi, which switches the option off.
  if (const char* v = std::getenv("PSX_LOW_LATENCY_INPUT")) g_low_latency_input = std::atoi(v) != 0;
  if (const char* v = std::getenv("PSX_VSYNC")) g_video_vsync = std::atoi(v);
  if (const char* v = std::getenv("PSX_SMOOTH_60FPS")) g_smooth_60fps = std::atoi(v) != 0;
  if (const char* v = std::getenv("PSX_FRAME_INTERPOLATION"))
    g_frame_interpolation = std::atoi(v) != 0;
  if (const char* v = std::getenv("PSX_FRAME_INTERPOLATION_FPS")) {
    const int fps = std::atoi(v);
    // Only 0 or a rate of at least 90 is accepted: 120 is stored, while 60 or a negative number
    // leaves the current value.
    if (fps == 0 || fps > 89) g_frame_interpolation_fps = fps;
  }
}

// Must run before anything that uses s.state_dir. False means the directory asked for on the
// command line could not be created, and start-up stops there instead of writing elsewhere.
bool settle_state_directory(StartupValues& s) {
  const fs::path exe_dir = exe_dir_from_argv(s.argv0);
  if (s.memcard_dir_argument) {
    fs::path dir(s.memcard_dir_argument);
    // A relative argument is taken from the executable's directory, not the current working
    // directory.
    if (!dir.is_absolute()) dir = exe_dir / dir;
    dir = dir.lexically_normal();
    s.state_dir = dir.string();
    // Card paths from settings.toml would otherwise stay in force beside the new directory.
    s.card_path[0].clear();
    s.card_path[1].clear();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The error code is tested, not the return value, because create_directories also returns
    // false when the directory already exists.
    if (ec) {
      std::fprintf(stderr, "korvalith: cannot create --memcard-dir %s: %s\n", s.state_dir.c_str(),
                   ec.message().c_str());
      return false;
    }
    std::printf("korvalith: CLI writable-state directory = %s\n", s.state_dir.c_str());
  }
  if (s.state_dir.empty()) s.state_dir = exe_dir.string();
  return true;
}

void arm_options(const StartupValues& s) {
  if (!s.have_game_toml) return;
  KorvalithV4::arm_game_options(fs::path(s.game_toml).parent_path(), s.id.empty() ? "game" : s.id,
                                s.state_dir);
}

// The overlay set-up runs on its own thread (it is written to run off the
// main thread) while the main thread waits for it. A failure is reported and
// start-up goes on with whatever the set-up configured before it.
void run_overlay_setup(const StartupValues& s) {
  if (!s.overlay_wanted) return;
  std::exception_ptr failure;
  // An exception that left the thread function would end the process through std::terminate, so it
  // is caught and carried over in failure. The join comes before the read of failure, so no lock
  // is needed, and the captured references outlive the worker.
  std::thread worker([&] {
    try {
      overlay_pipeline_start(s.argv0, s.overlay, s.id, s.game_toml.c_str());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvalith: overlay cache init failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "korvalith: overlay cache init failed: %s\n", "unknown error");
  }
}

void initialize_mods(const StartupValues& s) {
  std::string error;
  const fs::path mods = exe_dir_from_argv(s.argv0) / "mods";
  // Failure here is only logged and start-up goes on, unlike a failure in commit_mods, which ends
  // the launch.
  if (!mod_runtime_initialize(mods, s.id, s.entry_pc, s.exe_path, &error))
    std::fprintf(stderr, "korvalith: mods unavailable: %s\n", error.c_str());
}

// Judged against the stock disc the drive will open: the disc path is the
// resolved one by now.
bool commit_mods(const StartupValues& s) {
  std::string error;
  // Netplay clears the mods instead of committing the selection, and failing to clear them stops
  // the launch too.
  if (s.netplay.enabled) {
    if (!mod_runtime_clear_for_netplay(&error)) {
      std::fprintf(stderr, "korvalith: cannot clear mods for netplay: %s\n", error.c_str());
      return false;
    }
  } else if (!mod_runtime_commit(s.disc_path, &error)) {
    std::fprintf(stderr, "korvalith: cannot launch with selected mods: %s\n", error.c_str());
    // The run ends here: a player who started it from the desktop sees no
    // terminal.
    if (!g_headless)
      platform::show_message_window(platform::MessageKind::kError,
                                    "Cannot Launch With Selected Mods", error.c_str());
    return false;
  }
  return true;
}

void activate_mod_plugins(const StartupValues& s) {
  // The resets come before mod_runtime_activate_plugins; after it they would wipe what a plugin
  // has just chosen. In the mode overrides and the load multiplier, -1 means no choice was made,
  // which is what apply_mod_choices tests for.
  g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
  g_mod_controller_policy[0] = g_mod_controller_policy[1] = ModControllerPolicy{nullptr, 1, 0};
  g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
  g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
  g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
  g_turbo_load_wall_multiplier = 0;
  g_turbo_load_release_frames = 6;
  g_turbo_loads_enabled = 0;
  g_frame_interpolation_blend = 0;
  mod_runtime_activate_plugins();
  apply_netplay_local_viewport_aspect(s.netplay.enabled != 0);
}

void apply_mod_choices(StartupValues& s) {
  // A mod's pad mode replaces the one from settings and also a locked one, since
  // restore_locked_modes has already run.
  for (int p = 0; p < 2; ++p)
    if (g_mod_controller_mode_override[p] >= 0) s.player_mode[p] = g_mod_controller_mode_override[p];
  const int m = g_mod_load_wall_multiplier;
  // A negative multiplier means no mod chose one, so the defaults from activate_mod_plugins stand:
  // acceleration off, 6 release frames. 0 is a real choice, meaning uncapped.
  if (m < 0) return;
  g_turbo_loads_enabled = 1;
  g_turbo_load_wall_multiplier = m;
  g_turbo_load_release_frames = g_mod_load_release_frames;
  // Overrides the configured value: a multiplier of 2 or more turns the sink on, while 0 and 1
  // turn it off.
  g_turbo_audio_sink_enabled = m > 1;
  if (m == 0)
    std::printf("korvalith: mod selected uncapped load acceleration (%d release frames)\n",
                g_turbo_load_release_frames);
  else
    std::printf("korvalith: mod selected %dx load acceleration (%d release frames)\n", m,
                g_turbo_load_release_frames);
}

// The command line wins over both configuration files.
void apply_launch_choices(StartupValues& s) {
  text_xlate_set_language(s.language.c_str());
  // A negative renderer argument means none was given, so 0 can still be chosen.
  if (s.renderer_argument >= 0) g_video_renderer = s.renderer_argument;
  if (s.window_title_argument) s.display_title = s.window_title_argument;
}

}  // namespace

// Accepts 0, 1 to 21, 100 to 111 and anything above 1000; the gaps and negative numbers give the
// fallback. So 21 and 105 are kept, while 22, 112 and 1000 are replaced.
int normalize_hotkey_pad(int v, int fallback) {
  if (v == 0) return 0;
  if (v < 0) return fallback;
  if (v <= 21) return v;
  if (v <= 99) return fallback;
  if (v <= 111) return v;
  if (v <= 1000) return fallback;
  return v;
}

// The order carries the precedence: saved settings first, then the lock, then the mod-owned
// clamps, then the environment. A step moved earlier could be overwritten by one that should yield
// to it.
void startup_apply_user_settings(StartupValues& s) {
  if (!s.name.empty()) s_picker_game_name = s.name;
  const UserSettings u = read_user_settings(s);
  apply_video_settings(s, u);
  apply_audio_rewind_hotkeys(u);
  apply_paths_and_players(s, u);
  // Offline play has one or two pads: a configured 0 becomes 1 and a 4 becomes 2.
  g_offline_pad_count = std::clamp(s.configured_players, 1, 2);
  choose_disc(s, u);
  restore_locked_modes(s);
  clamp_mod_owned_features();
  apply_environment_overrides();
}

// The state directory is settled first because arm_options passes it on. False comes only from
// that step; trouble with mods or the overlay does not stop the launch.
bool startup_prepare_state_and_mods(StartupValues& s) {
  if (!settle_state_directory(s)) return false;
  arm_options(s);
  initialize_mods(s);
  run_overlay_setup(s);
  return true;
}

// Call after startup_prepare_state_and_mods, which initializes the mod runtime, and once
// s.disc_path is final. Plugins are activated only after a successful commit, their choices are
// read next, and the command line is applied last so that it wins.
bool startup_commit_mods(StartupValues& s) {
  if (!commit_mods(s)) return false;
  activate_mod_plugins(s);
  apply_mod_choices(s);
  apply_launch_choices(s);
  return true;
}
