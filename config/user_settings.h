// settings.toml: the user's own choices beside the executable. Read
// tolerantly (a bad key is skipped silently, only a file that is not TOML is
// reported through parse_failed); every value has a has_ flag beside it so
// the start-up applies only what the file really sets.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace KorvalithV4 {

struct UserSettings {
  // The file was read and is not TOML: the start-up moves it aside.
  // parse_error says why (the parser's or the reader's guard's message).
  bool parse_failed = false;
  std::string parse_error;
  // Something is at the path but could not be read (not a regular file, too
  // large, no access): the start-up leaves it alone. read_error says why.
  bool read_failed = false;
  std::string read_error;
  bool has_renderer = false;
  int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  bool has_supersampling = false;
  int32_t supersampling = 1;
  bool has_window_width = false;
  int32_t window_width = 1280;
  bool has_antialiasing = false;
  bool antialiasing = true;
  bool has_texture_filtering = false;
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
  bool has_fmv_filter = false;
  int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  bool has_geometry_correction = false;
  bool geometry_correction = false;
  bool has_perspective_texturing = false;
  bool perspective_texturing = false;
  bool has_crt_filter = false;
  int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool has_scanlines = false;
  bool scanlines = false;
  bool has_scanline_strength = false;
  double scanline_strength = 0.5;
  bool has_auto_skip_fmv = false;
  bool auto_skip_fmv = false;
  bool has_turbo_loads = false;
  bool turbo_loads = false;  // deprecated: read, never written
  bool has_fast_boot = false;
  bool fast_boot = false;
  bool has_bios_hle = false;
  bool bios_hle = false;
  bool has_fullscreen = false;
  int32_t fullscreen = 0;  // 0..2
  bool has_low_latency_input = false;
  bool low_latency_input = true;
  bool has_vsync = false;
  int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
  bool has_frame_interpolation = false;
  bool frame_interpolation = false;
  bool has_frame_interpolation_fps = false;
  int32_t frame_interpolation_fps = 0;
  bool has_skip_launcher = false;
  bool skip_launcher = false;
  bool has_player_name = false;
  std::string player_name;
  bool has_lobby_url = false;
  std::string lobby_url;
  bool has_aspect_ratio = false;
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  bool has_adaptive_view = false;
  bool adaptive_view = false;
  bool has_rewind = false;
  bool rewind = false;
  bool has_rewind_depth = false;
  int32_t rewind_depth = 50;
  bool has_rewind_interval = false;
  int32_t rewind_interval = 15;
  bool has_rewind_pad = false;
  int32_t rewind_pad = 1272;
  bool has_save_state_menu_pad = false;
  int32_t save_state_menu_pad = 2040;
  bool has_spu_hq = false;
  bool spu_hq = false;
  bool has_frequency = false;
  int32_t frequency = 44100;
  bool has_bios_path = false;
  std::filesystem::path bios_path;
  bool has_disc_path = false;
  std::filesystem::path disc_path;
  bool has_disc_selected = false;
  int32_t disc_selected = 1;
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_memcard_card1 = false;
  std::filesystem::path memcard_card1;
  bool has_memcard_card2 = false;
  std::filesystem::path memcard_card2;
  bool has_memcard_enable1 = false;
  bool memcard_enable1 = true;
  bool has_memcard_enable2 = false;
  bool memcard_enable2 = true;
  // Per player 1..5 at index player - 1.
  bool has_pad_device[5] = {};
  std::string pad_device[5] = {"keyboard", "none", "none", "none", "none"};
  bool has_pad_mode[5] = {};
  int32_t pad_mode[5] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
  bool has_pad_deadzone[5] = {};
  int32_t pad_deadzone[5] = {3277, 3277, 3277, 3277, 3277};  // 0..32767
  bool has_deadzone = false;
  int32_t deadzone = 3277;  // legacy single deadzone
  bool has_multitap = false;
  bool multitap = true;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool has_language = false;
  std::string language = "en";
  bool has_vorelle_timing_mode = false;
  std::string vorelle_timing_mode = "stock";
  bool has_vorelle_timing_extra_early = false;
  uint32_t vorelle_timing_extra_early = 0;
  bool has_vorelle_timing_extra_late = false;
  uint32_t vorelle_timing_extra_late = 0;
};

// Never throws for a bad value; a missing file gives the defaults.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the flagged values as a commented TOML file, atomically. False when
// the file could not be written (the old one is then untouched).
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

// game.toml's pad mode text: "analog" 1, "digital" 2, else fallback; throws
// std::runtime_error for "hybrid", which is not selectable there.
int32_t pad_mode_from_string(const std::string& text, int32_t fallback);
// settings.toml's: "analog" and "hybrid" 1, "digital" 2, else fallback.
int32_t pad_mode_from_settings_string(const std::string& text, int32_t fallback);
// 2 "digital", anything else "analog".
const char* pad_mode_to_string(int32_t mode);
// "W:H" with W and H in 1..99 and a shape between 4:3 and 32:9. Writes the
// outputs only on success.
bool parse_aspect_ratio(const std::string& text, int32_t& out_w, int32_t& out_h);

}  // namespace KorvalithV4
