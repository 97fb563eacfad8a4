/*
 * Checks how the user's settings file is read into a UserSettings record and written back. Values
 * travel with has_ flags: a flag is set when the file supplied something usable, and the saver
 * writes what is flagged, so a flagged false differs from an absent key. Reading is forgiving,
 * skipping or adjusting a bad value without losing the others, while a syntax error discards the
 * whole file. The last test covers the pad mode and aspect ratio parsers by themselves.
 */
#include "config/user_settings.h"

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace KorvalithV4;
using config_test::fresh_dir;
using config_test::read_text;
using config_test::write_text;

namespace {

// Goes through a real file, since the loader takes a path. The folder is emptied on each call, so
// a test may call this repeatedly without seeing earlier text.
UserSettings load_text(const std::string& text) {
  const fs::path f = fresh_dir("settings_load") / "settings.toml";
  write_text(f, text);
  return load_user_settings(f);
}

}  // namespace

// Separates three outcomes the caller has to treat differently: no file (defaults, no failure),
// malformed text (parse_failed) and a file that could not be read (read_failed with a reason).
TEST(UserSettingsRead, MissingOrBrokenFile) {
  UserSettings none = load_user_settings("");
  EXPECT_FALSE(none.parse_failed);
  none = load_user_settings(fresh_dir("settings_none") / "settings.toml");
  EXPECT_FALSE(none.parse_failed);
  EXPECT_FALSE(none.has_renderer);

  UserSettings bad = load_text("[video]\nsupersampling = 2\nrenderer = \n");
  EXPECT_TRUE(bad.parse_failed);
  EXPECT_FALSE(bad.has_supersampling);  // keys before the error are not taken
  EXPECT_EQ(bad.supersampling, 1);

  // A folder at the path cannot be read: that is not a broken file.
  const fs::path d = fresh_dir("settings_dir") / "settings.toml";
  fs::create_directories(d);
  const UserSettings folder = load_user_settings(d);
  EXPECT_FALSE(folder.parse_failed);
  EXPECT_TRUE(folder.read_failed);
  EXPECT_NE(folder.read_error.find(d.string()), std::string::npos) << folder.read_error;

  // Valid TOML that is too costly to read is not broken either: the start-up
  // must not set it aside as a syntax error.
  std::string many = "[video]\n";
  // The keys are numbered because a repeated key would be a syntax error, and this text has to be
  // valid TOML.
  for (int i = 0; i < 100000; ++i) many += "k" + std::to_string(i) + " = 1\n";
  const UserSettings large = load_text(many);
  EXPECT_FALSE(large.parse_failed);
  EXPECT_TRUE(large.read_failed);
  EXPECT_NE(large.read_error.find("settings.toml: too large to read"), std::string::npos)
      << large.read_error;
}

TEST(UserSettingsRead, BadValuesAreSkippedOthersApply) {
  // Everything in [video] except antialiasing and fmv_filter is unusable here, by range, spelling
  // or type. Each such key just leaves its flag unset, and the two good ones between them still
  // apply.
  UserSettings s = load_text(
      "[video]\nsupersampling = 5\nwindow_width = 7680\nrenderer = \"OpenGL\"\nvsync = \"maybe\"\n"
      "scanline_strength = 1\nantialiasing = false\nfmv_filter = \"sharp\"\n"
      "aspect_ratio = \"5:4\"\n[audio]\nfrequency = 22050\n");
  EXPECT_FALSE(s.parse_failed);
  EXPECT_FALSE(s.has_supersampling);
  EXPECT_FALSE(s.has_window_width);
  EXPECT_FALSE(s.has_renderer);
  EXPECT_FALSE(s.has_vsync);
  EXPECT_FALSE(s.has_scanline_strength);  // an integer is not a float
  EXPECT_FALSE(s.has_aspect_ratio);
  EXPECT_FALSE(s.has_frequency);
  EXPECT_TRUE(s.has_antialiasing);
  EXPECT_FALSE(s.antialiasing);
  EXPECT_TRUE(s.has_fmv_filter);
  EXPECT_EQ(s.fmv_filter, 2);

  // A section name holding a plain value instead of a table must not stop the sections after it
  // from being read.
  s = load_text("video = 3\n[audio]\nfrequency = 32040\n");
  EXPECT_FALSE(s.parse_failed);
  EXPECT_TRUE(s.has_frequency);
  EXPECT_EQ(s.frequency, 32040);
}

TEST(UserSettingsRead, SnapsAndClamps) {
  // The pointer to member lets one loop check different fields of the record.
  struct Row { const char* line; int32_t UserSettings::*field; int32_t value; };
  // Depths snap to the nearest of 50, 100, 150 and 200, and a tie goes down: 120 gives 100, 126
  // gives 150, 75 gives 50. Intervals snap the same way over uneven steps: 14 is nearer to 15 than
  // to 12, and 6, midway between 4 and 8, gives 4. Values beyond either end take the end value.
  const Row rows[] = {
      {"rewind_depth = 120", &UserSettings::rewind_depth, 100},
      {"rewind_depth = 126", &UserSettings::rewind_depth, 150},
      {"rewind_depth = 75", &UserSettings::rewind_depth, 50},
      {"rewind_depth = 175", &UserSettings::rewind_depth, 150},
      {"rewind_depth = 1000", &UserSettings::rewind_depth, 200},
      {"rewind_depth = -5", &UserSettings::rewind_depth, 50},
      {"rewind_interval = 13", &UserSettings::rewind_interval, 12},
      {"rewind_interval = 14", &UserSettings::rewind_interval, 15},
      {"rewind_interval = 6", &UserSettings::rewind_interval, 4},
      {"rewind_interval = 10", &UserSettings::rewind_interval, 8},
      {"rewind_interval = 0", &UserSettings::rewind_interval, 1},
      {"fullscreen = 7", &UserSettings::fullscreen, 0},
      {"fullscreen = true", &UserSettings::fullscreen, 1},
      {"fullscreen = 2", &UserSettings::fullscreen, 2},
      {"vsync = \"adaptive\"", &UserSettings::vsync, -1},
      {"vsync = \"immediate\"", &UserSettings::vsync, 0},
  };
  for (const Row& r : rows) {
    UserSettings s = load_text(std::string("[video]\n") + r.line + "\n");
    EXPECT_EQ(s.*r.field, r.value) << r.line;
  }
  UserSettings s = load_text("[video]\nscanline_strength = 1.5\n[disc]\nselected = -3\n");
  EXPECT_EQ(s.scanline_strength, 1.0);
  EXPECT_TRUE(s.has_disc_selected);
  EXPECT_EQ(s.disc_selected, 1);
}

TEST(UserSettingsRead, ControllerAndTiming) {
  // Keys count players from 1, the arrays from 0. For player 2 the mode string wins over the
  // p2_analog switch. An unknown mode such as "gamepad" still sets the flag and reads as analog
  // (1), and "hybrid" gives analog too.
  UserSettings s = load_text(
      "[controller]\np2_analog = true\np2_mode = \"digital\"\np3_mode = \"gamepad\"\n"
      "p1_mode = \"hybrid\"\np2_deadzone = 100\ndeadzone = 5000\np4_deadzone = 40000\n"
      "[vorelle_timing]\nmode = \"Medium\"\nextra_late = 61\nextra_early = 60\n");
  EXPECT_EQ(s.pad_mode[1], 2);
  EXPECT_TRUE(s.has_pad_mode[2]);
  EXPECT_EQ(s.pad_mode[2], 1);
  EXPECT_EQ(s.pad_mode[0], 1);
  // The shared deadzone of 5000 fills players without a line of their own. Player 2 keeps 100;
  // player 4's 40000 is out of range and falls back to 5000.
  const int32_t want_dz[5] = {5000, 100, 5000, 5000, 5000};
  for (int p = 0; p < 5; ++p) {
    EXPECT_TRUE(s.has_pad_deadzone[p]) << p;
    EXPECT_EQ(s.pad_deadzone[p], want_dz[p]) << p;
  }
  EXPECT_EQ(s.vorelle_timing_mode, "medium");
  // 61 is refused rather than clamped, while 60 is still accepted.
  EXPECT_FALSE(s.has_vorelle_timing_extra_late);
  EXPECT_EQ(s.vorelle_timing_extra_early, 60u);
  // Unlike a pad mode, an unknown timing mode leaves its flag unset.
  s = load_text("[vorelle_timing]\nmode = \"fast\"\n");
  EXPECT_FALSE(s.has_vorelle_timing_mode);
}

TEST(UserSettingsWrite, EmptyRecordWritesOnlyTheSkeleton) {
  // The folder "sub" does not exist yet, so saving has to create it.
  const fs::path f = fresh_dir("settings_write") / "sub" / "settings.toml";
  ASSERT_TRUE(save_user_settings(f, UserSettings{}));
  EXPECT_EQ(read_text(f),
            "# korvalith user settings - written by the launcher. Safe to hand-edit.\n"
            "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
            "[video]\n\n[audio]\n");
}

TEST(UserSettingsWrite, RoundTripKeepsEveryFlaggedValue) {
  // The values avoid what the loader would snap, clamp or skip, so a difference after loading
  // comes from writing or escaping. Fields left unflagged, such as memcard_enable1, have to come
  // back unflagged.
  UserSettings s;
  s.has_renderer = true, s.renderer = 2;
  s.has_supersampling = true, s.supersampling = 3;
  s.has_window_width = true, s.window_width = 1920;
  s.has_antialiasing = true, s.antialiasing = false;
  s.has_texture_filtering = true, s.texture_filtering = 1;
  s.has_fmv_filter = true, s.fmv_filter = 3;
  s.has_crt_filter = true, s.crt_filter = 2;
  s.has_scanline_strength = true, s.scanline_strength = 1.0;
  s.has_fullscreen = true, s.fullscreen = 2;
  s.has_vsync = true, s.vsync = -1;
  s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = 120;
  s.has_aspect_ratio = true, s.aspect_num = 21, s.aspect_den = 9;
  s.has_rewind_depth = true, s.rewind_depth = 150;
  s.has_rewind_interval = true, s.rewind_interval = 8;
  s.has_rewind_pad = true, s.rewind_pad = 0x2003E7;
  s.has_frequency = true, s.frequency = 48000;
  s.has_skip_launcher = true, s.skip_launcher = true;
  // Covers what a TOML basic string must escape (quote, backslash, newline, control byte) beside
  // UTF-8 text that has to pass through unchanged.
  s.has_player_name = true, s.player_name = "Ann \"the\" \\ Bee\nline2\t\x01 \xC3\xA9t\xC3\xA9";
  s.has_lobby_url = true, s.lobby_url = "http://x/?q=\"1\"";
  // Unescaped, the \b in this path would be read back as a backspace.
  s.has_bios_path = true, s.bios_path = "C:\\bios\\sc\"ph.bin";
  s.has_disc_path = true, s.disc_path = "/games/d\xC3\xADsc 1.cue";
  s.has_disc_selected = true, s.disc_selected = 2;
  s.has_memcard_dir = true, s.memcard_dir = "cards";
  s.has_memcard_enable2 = true, s.memcard_enable2 = false;
  s.has_pad_device[2] = true, s.pad_device[2] = "pad \"3\"";
  s.has_pad_mode[1] = true, s.pad_mode[1] = 2;
  s.has_pad_deadzone[0] = true, s.pad_deadzone[0] = 1234;
  s.has_multitap = true, s.multitap = false;
  s.has_language = true, s.language = "\xE6\x97\xA5\xE6\x9C\xAC";
  s.has_vorelle_timing_mode = true, s.vorelle_timing_mode = "custom";
  s.has_vorelle_timing_extra_late = true, s.vorelle_timing_extra_late = 7;

  const fs::path f = fresh_dir("settings_roundtrip") / "settings.toml";
  ASSERT_TRUE(save_user_settings(f, s));
  UserSettings r = load_user_settings(f);
  ASSERT_FALSE(r.parse_failed) << read_text(f);
  EXPECT_EQ(r.renderer, 2);
  EXPECT_EQ(r.supersampling, 3);
  EXPECT_EQ(r.window_width, 1920);
  EXPECT_TRUE(r.has_antialiasing);
  EXPECT_FALSE(r.antialiasing);
  EXPECT_EQ(r.texture_filtering, 1);
  EXPECT_EQ(r.fmv_filter, 3);
  EXPECT_EQ(r.crt_filter, 2);
  EXPECT_TRUE(r.has_scanline_strength);
  EXPECT_EQ(r.scanline_strength, 1.0);
  EXPECT_EQ(r.fullscreen, 2);
  EXPECT_EQ(r.vsync, -1);
  EXPECT_EQ(r.frame_interpolation_fps, 120);
  EXPECT_EQ(r.aspect_num, 21);
  EXPECT_EQ(r.aspect_den, 9);
  EXPECT_EQ(r.rewind_depth, 150);
  EXPECT_EQ(r.rewind_interval, 8);
  EXPECT_EQ(r.rewind_pad, 0x2003E7);
  EXPECT_EQ(r.frequency, 48000);
  EXPECT_TRUE(r.skip_launcher);
  EXPECT_EQ(r.player_name, s.player_name);
  EXPECT_EQ(r.lobby_url, s.lobby_url);
  EXPECT_EQ(r.bios_path, s.bios_path);
  EXPECT_EQ(r.disc_path, s.disc_path);
  EXPECT_EQ(r.disc_selected, 2);
  EXPECT_EQ(r.memcard_dir, s.memcard_dir);
  EXPECT_TRUE(r.has_memcard_enable2);
  EXPECT_FALSE(r.memcard_enable2);
  EXPECT_FALSE(r.has_memcard_enable1);
  EXPECT_EQ(r.pad_device[2], s.pad_device[2]);
  EXPECT_TRUE(r.has_pad_mode[1]);
  EXPECT_EQ(r.pad_mode[1], 2);
  // The legacy deadzone line repeats player 1's and so fills every player.
  EXPECT_EQ(r.pad_deadzone[0], 1234);
  EXPECT_EQ(r.pad_deadzone[4], 1234);
  EXPECT_FALSE(r.multitap);
  EXPECT_EQ(r.language, s.language);
  EXPECT_EQ(r.vorelle_timing_mode, "custom");
  EXPECT_EQ(r.vorelle_timing_extra_late, 7u);
  EXPECT_FALSE(r.has_vorelle_timing_extra_early);
}

TEST(UserSettingsWrite, FailedWriteKeepsTheOldFile) {
  const fs::path f = fresh_dir("settings_failwrite") / "settings.toml";
  write_text(f, "[video]\nsupersampling = 2\n");
  UserSettings s;
  s.has_supersampling = true, s.supersampling = 4;
  // Makes the coming save fail partway, so the old text survives only if the file is replaced
  // after a complete write.
  platform::set_atomic_write_fail_after_for_tests(10);
  EXPECT_FALSE(save_user_settings(f, s));
  EXPECT_EQ(read_text(f), "[video]\nsupersampling = 2\n");
}

TEST(UserSettingsWrite, ScanlineStrengthAlwaysReadsAsFloat) {
  // Whole numbers are the hard case: written as "1" instead of "1.0", the value would be a TOML
  // integer, which the loader skips, leaving the flag unset. The tolerance of 1e-6 lets 1e-7 come
  // back as 0.
  for (double v : {0.0, 1.0, 0.5, 0.1234567, 1e-7}) {
    UserSettings s;
    s.has_scanline_strength = true, s.scanline_strength = v;
    const fs::path f = fresh_dir("settings_float") / "settings.toml";
    ASSERT_TRUE(save_user_settings(f, s));
    UserSettings r = load_user_settings(f);
    EXPECT_TRUE(r.has_scanline_strength) << v << "\n" << read_text(f);
    EXPECT_NEAR(r.scanline_strength, v, 1e-6);
  }
}

TEST(PadModeAndAspect, SharedParsers) {
  // The second argument is returned for unknown text; 7 is no mode number, so it can't be mistaken
  // for a parsed one. "Hybrid" throws in the strict parser but means analog in the settings
  // variant.
  EXPECT_EQ(pad_mode_from_string("ANALOG", 7), 1);
  EXPECT_EQ(pad_mode_from_string("Digital", 7), 2);
  EXPECT_EQ(pad_mode_from_string("x", 7), 7);
  EXPECT_THROW(pad_mode_from_string("Hybrid", 1), std::runtime_error);
  EXPECT_EQ(pad_mode_from_settings_string("HYBRID", 7), 1);
  EXPECT_STREQ(pad_mode_to_string(2), "digital");
  // A number that is no known mode is written as analog.
  EXPECT_STREQ(pad_mode_to_string(5), "analog");

  struct Row { const char* text; bool ok; int32_t w, h; };
  // The ratio alone does not decide: 100:50 is 2:1, between the accepted 4:3 and 32:9, and is
  // still refused. Blanks or a plus sign may precede a number, but nothing may stand between the
  // first number and the colon or after the second number.
  const Row rows[] = {
      {"16:9", true, 16, 9}, {"4:3", true, 4, 3},     {"32:9", true, 32, 9},
      {"21:9", true, 21, 9}, {" 16: 9", true, 16, 9}, {"5:4", false, 0, 0},
      {"33:9", false, 0, 0}, {"100:50", false, 0, 0}, {"0:1", false, 0, 0},
      {":3", false, 0, 0},   {"16:", false, 0, 0},    {"16:9x", false, 0, 0},
      {"16:9:1", false, 0, 0}, {"16 :9", false, 0, 0}, {"+16:9", true, 16, 9},
  };
  for (const Row& r : rows) {
    // The -1 markers show that a refused text leaves both outputs untouched, so a caller can keep
    // its earlier ratio.
    int32_t w = -1, h = -1;
    EXPECT_EQ(parse_aspect_ratio(r.text, w, h), r.ok) << r.text;
    EXPECT_EQ(w, r.ok ? r.w : -1) << r.text;
    EXPECT_EQ(h, r.ok ? r.h : -1) << r.text;
  }
}
