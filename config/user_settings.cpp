/*
 * Turns the user's TOML settings file into a UserSettings and a UserSettings back into such a
 * file. Loading reads the text, parses it, then hands each known table to its own reader, which
 * stores a value and raises the matching has_ flag, so callers can tell a given value from a
 * default. An unusable entry is usually skipped without failing the load, while an unreadable or
 * malformed file is reported through fields of the result. Saving builds the whole text in memory
 * from the flagged values and then replaces the file. The pad mode and aspect ratio parsers at the
 * end are also used by the table readers.
 */
#include "config/user_settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include "config/toml_util.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

// Per-player key names, index player - 1; shared by reader and writer.
const char* const kDevKeys[5] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
// Used on load only: settings_text writes the same pad_mode value under kModeKeys, so a file with
// p1_analog = false comes back from a save with p1_mode = "digital".
const char* const kAnalogKeys[5] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog",
                                    "p5_analog"};
const char* const kModeKeys[5] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
const char* const kDzKeys[5] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                "p5_deadzone"};

using S = UserSettings;

// ---- tolerant reads: a missing key or a wrong type is simply "not given" ----

const toml::value* find(const toml::table& t, const char* key) {
  // The returned pointer refers into the table, so it is valid only while the parsed document is
  // alive and unchanged.
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// Like the getters below, writes `out` only on success. Readers rely on this when they pass a
// settings field directly: a missing or mistyped key leaves its default in place.
bool get_bool(const toml::table& t, const char* key, bool& out) {
  const toml::value* v = find(t, key);
  if (!v || !v->is_boolean()) return false;
  out = v->as_boolean();
  return true;
}

// No conversion between types: 2.0 is a float and "2" a string, so neither counts as an integer
// here.
bool get_int(const toml::table& t, const char* key, int64_t& out) {
  const toml::value* v = find(t, key);
  if (!v || !v->is_integer()) return false;
  out = v->as_integer();
  return true;
}

bool get_string(const toml::table& t, const char* key, std::string& out) {
  const toml::value* v = find(t, key);
  if (!v || !v->is_string()) return false;
  out = v->as_string().str;
  return true;
}

// An empty string counts as not given. The local copy matters: reading straight into `out` would
// wipe the default before the emptiness test could reject the value.
bool get_nonempty(const toml::table& t, const char* key, std::string& out) {
  std::string s;
  if (!get_string(t, key, s) || s.empty()) return false;
  out = std::move(s);
  return true;
}

// Keeps the low 32 bits instead of clamping, so 4294967298 (2^32 + 2) gives 2 and 2147483648 gives
// the most negative int32_t. Callers apply their own limits to the result, not to the original
// number.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Nearest allowed step; a tie goes to the smaller one.
int32_t snap(int32_t v, std::initializer_list<int32_t> steps) {
  // The list must not be empty, since its first element is read unconditionally.
  int32_t best = *steps.begin();
  int64_t best_d = INT64_MAX;
  for (int32_t s : steps) {
    // The subtraction is done in 64 bits because a value near the int32_t limits minus a step
    // could overflow in 32.
    int64_t d = static_cast<int64_t>(v) - s;
    if (d < 0) d = -d;
    // The strict comparison keeps the earlier of two equally near steps, so the tie rule holds
    // only if the steps are listed in ascending order. For 10 among 1, 4, 8, 12, 15 both 8 and 12
    // are 2 away, and 8 stays.
    if (d < best_d) best_d = d, best = s;
  }
  return best;
}

// Keys that are a plain bool with a flag.
struct BoolKey {
  const char* key;
  // Both members are pointers to bool fields, so the compiler accepts them in swapped order; the
  // flag has to come first.
  bool S::*has;
  bool S::*value;
};

// Keys whose text picks one of a few values; names[i] gives value i.
struct ChoiceKey {
  const char* key;
  bool S::*has;
  int32_t S::*value;
  // An initializer_list does not own its elements. The array behind it lives as long as the table
  // entry it was written in, which is the whole program for the namespace-scope table below.
  std::initializer_list<const char*> names;
};

// Drives loading only: write_video spells out its keys by hand, so a row here does not make a
// setting get saved.
const BoolKey kVideoBools[] = {
    {"antialiasing", &S::has_antialiasing, &S::antialiasing},
    {"geometry_correction", &S::has_geometry_correction, &S::geometry_correction},
    {"perspective_texturing", &S::has_perspective_texturing, &S::perspective_texturing},
    {"scanlines", &S::has_scanlines, &S::scanlines},
    {"auto_skip_fmv", &S::has_auto_skip_fmv, &S::auto_skip_fmv},
    {"turbo_loads", &S::has_turbo_loads, &S::turbo_loads},
    {"fast_boot", &S::has_fast_boot, &S::fast_boot},
    {"bios_hle", &S::has_bios_hle, &S::bios_hle},
    {"low_latency_input", &S::has_low_latency_input, &S::low_latency_input},
    {"frame_interpolation", &S::has_frame_interpolation, &S::frame_interpolation},
    {"adaptive_view", &S::has_adaptive_view, &S::adaptive_view},
    {"rewind", &S::has_rewind, &S::rewind},
};

// The position of each name is the stored number, and the writer's renderer_name, fmv_name,
// crt_name and its texture_filtering line map the numbers back. Reordering or inserting a name
// here without changing those would save a different choice than the one loaded.
const ChoiceKey kVideoChoices[] = {
    {"renderer", &S::has_renderer, &S::renderer, {"software", "opengl", "vulkan"}},
    {"texture_filtering",
     &S::has_texture_filtering,
     &S::texture_filtering,
     {"nearest", "bilinear"}},
    {"fmv_filter", &S::has_fmv_filter, &S::fmv_filter, {"nearest", "bilinear", "sharp", "bicubic"}},
    {"crt_filter", &S::has_crt_filter, &S::crt_filter, {"raw", "crt", "composite", "trinitron"}},
};

void read_bools(const toml::table& t, S& s, const BoolKey* keys, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (get_bool(t, keys[i].key, s.*keys[i].value)) s.*keys[i].has = true;
}

void read_video(const toml::table& t, S& s) {
  for (const ChoiceKey& c : kVideoChoices) {
    std::string text;
    if (!get_string(t, c.key, text)) continue;
    int32_t idx = 0;
    for (const char* name : c.names) {
      // The match is exact and case-sensitive. Text that matches no name leaves both the value and
      // its flag untouched.
      if (text == name) {
        s.*c.value = idx;
        s.*c.has = true;
        break;
      }
      ++idx;
    }
  }
  read_bools(t, s, kVideoBools, std::size(kVideoBools));
  int64_t i = 0;
  // The range is tested on the 64-bit value before narrowing, so a huge number cannot wrap into 1
  // to 4. Out-of-range values are ignored here, not clamped.
  if (get_int(t, "supersampling", i) && i >= 1 && i <= 4)
    s.supersampling = static_cast<int32_t>(i), s.has_supersampling = true;
  if (get_int(t, "window_width", i) && i >= 640 && i <= 3840)
    s.window_width = static_cast<int32_t>(i), s.has_window_width = true;
  // Only a TOML float is taken: a bare 1 is an integer and is ignored. That is why float_text adds
  // ".0" to whole numbers when saving.
  if (const toml::value* v = find(t, "scanline_strength"); v && v->is_floating()) {
    double d = v->as_floating();
    s.scanline_strength = d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d);
    s.has_scanline_strength = true;
  }
  bool b = false;
  // Accepts a number or a bool. A number outside 0 to 2 becomes 0 and still counts as given, and
  // true and false become 1 and 0. The writer saves the number form.
  if (get_int(t, "fullscreen", i)) {
    int32_t f = low32(i);
    s.fullscreen = (f >= 0 && f <= 2) ? f : 0;
    s.has_fullscreen = true;
  } else if (get_bool(t, "fullscreen", b)) {
    s.fullscreen = b ? 1 : 0;
    s.has_fullscreen = true;
  }
  std::string text;
  // Each state but adaptive has two spellings. The writer uses "on" and "immediate", so "vsync"
  // and "off" are rewritten on the next save.
  if (get_string(t, "vsync", text)) {
    if (text == "on" || text == "vsync")
      s.vsync = 1, s.has_vsync = true;
    else if (text == "off" || text == "immediate")
      s.vsync = 0, s.has_vsync = true;
    else if (text == "adaptive")
      s.vsync = -1, s.has_vsync = true;
  }
  if (get_int(t, "frame_interpolation_fps", i)) {
    int32_t fps = low32(i);
    // Zero or at least 90 is accepted; 60 or a negative number leaves the default and the flag
    // alone.
    if (fps == 0 || fps >= 90)
      s.frame_interpolation_fps = fps, s.has_frame_interpolation_fps = true;
  }
  // The fields can be passed directly because parse_aspect_ratio writes them only once the whole
  // text has been accepted.
  if (get_string(t, "aspect_ratio", text) && parse_aspect_ratio(text, s.aspect_num, s.aspect_den))
    s.has_aspect_ratio = true;
  // Unlike the range-checked keys, the depth and interval always count as given when they are
  // integers: 120 becomes 100, and 1000 becomes 200.
  if (get_int(t, "rewind_depth", i))
    s.rewind_depth = snap(low32(i), {50, 100, 150, 200}), s.has_rewind_depth = true;
  if (get_int(t, "rewind_interval", i))
    s.rewind_interval = snap(low32(i), {1, 4, 8, 12, 15}), s.has_rewind_interval = true;
}

void read_audio(const toml::table& t, S& s) {
  int64_t i = 0;
  if (get_int(t, "frequency", i)) {
    int32_t f = low32(i);
    if (f == 32000 || f == 32040 || f == 44100 || f == 48000)
      s.frequency = f, s.has_frequency = true;
  }
  if (get_bool(t, "spu_hq", s.spu_hq)) s.has_spu_hq = true;
}

void read_hotkeys(const toml::table& t, S& s) {
  constexpr uint64_t kMaxPadCode = 0x2003E7;
  int64_t i = 0;
  // The unsigned cast turns a negative number into a very large one, so one comparison checks both
  // ends. The limit fits in int32_t, so the narrowing below loses nothing.
  if (get_int(t, "rewind_pad", i) && static_cast<uint64_t>(i) <= kMaxPadCode)
    s.rewind_pad = static_cast<int32_t>(i), s.has_rewind_pad = true;
  if (get_int(t, "save_state_menu_pad", i) && static_cast<uint64_t>(i) <= kMaxPadCode)
    s.save_state_menu_pad = static_cast<int32_t>(i), s.has_save_state_menu_pad = true;
}

void read_launcher(const toml::table& t, S& s) {
  if (get_bool(t, "skip_launcher", s.skip_launcher)) s.has_skip_launcher = true;
}

void read_netplay(const toml::table& t, S& s) {
  // An empty name or URL is not given, which matches the writer leaving such entries out.
  if (get_nonempty(t, "player_name", s.player_name)) s.has_player_name = true;
  if (get_nonempty(t, "lobby_url", s.lobby_url)) s.has_lobby_url = true;
}

bool get_path(const toml::table& t, const char* key, fs::path& out) {
  std::string text;
  if (!get_nonempty(t, key, text)) return false;
  out = fs::path(text);
  return true;
}

void read_bios(const toml::table& t, S& s) {
  if (get_path(t, "path", s.bios_path)) s.has_bios_path = true;
}

void read_disc(const toml::table& t, S& s) {
  if (get_path(t, "path", s.disc_path)) s.has_disc_path = true;
  int64_t i = 0;
  if (get_int(t, "selected", i)) {
    int32_t v = low32(i);
    // Clamped after narrowing, so 0, negative numbers and numbers that wrap to negative all give
    // 1, and the flag is still set.
    s.disc_selected = v < 1 ? 1 : v;
    s.has_disc_selected = true;
  }
}

void read_memcard(const toml::table& t, S& s) {
  if (get_path(t, "dir", s.memcard_dir)) s.has_memcard_dir = true;
  if (get_path(t, "card1", s.memcard_card1)) s.has_memcard_card1 = true;
  if (get_path(t, "card2", s.memcard_card2)) s.has_memcard_card2 = true;
  if (get_bool(t, "enable1", s.memcard_enable1)) s.has_memcard_enable1 = true;
  if (get_bool(t, "enable2", s.memcard_enable2)) s.has_memcard_enable2 = true;
}

void read_localization(const toml::table& t, S& s) {
  if (get_nonempty(t, "language", s.language)) s.has_language = true;
}

void read_vorelle_timing(const toml::table& t, S& s) {
  std::string mode;
  if (get_string(t, "mode", mode)) {
    // The lower-cased form is what gets stored and saved, so "Medium" in the file becomes
    // "medium".
    mode = ascii_lower(mode);
    for (const char* ok : {"stock", "off", "medium", "permissive", "easy", "custom"}) {
      if (mode == ok) {
        s.vorelle_timing_mode = mode;
        s.has_vorelle_timing_mode = true;
        break;
      }
    }
  }
  int64_t i = 0;
  // Limits are 0 to 60 inclusive, with negatives excluded by the unsigned cast. The early and late
  // values are read whatever the mode is, even if the mode text was rejected.
  if (get_int(t, "extra_early", i) && static_cast<uint64_t>(i) <= 60)
    s.vorelle_timing_extra_early = static_cast<uint32_t>(i),
    s.has_vorelle_timing_extra_early = true;
  if (get_int(t, "extra_late", i) && static_cast<uint64_t>(i) <= 60)
    s.vorelle_timing_extra_late = static_cast<uint32_t>(i), s.has_vorelle_timing_extra_late = true;
}

void read_controller(const toml::table& t, S& s) {
  for (int p = 0; p < 5; ++p) {
    if (get_nonempty(t, kDevKeys[p], s.pad_device[p])) s.has_pad_device[p] = true;
    bool analog = false;
    // Analog true gives mode 1 and false gives mode 2, the numbers pad_mode_to_string turns back
    // into text.
    if (get_bool(t, kAnalogKeys[p], analog))
      s.pad_mode[p] = analog ? 1 : 2, s.has_pad_mode[p] = true;
    std::string mode;
    // Runs after the analog key so that a mode string wins when both are present. Unknown text
    // falls back to 1 and still counts as given, so p1_analog = false with an unrecognized p1_mode
    // ends up as 1.
    if (get_string(t, kModeKeys[p], mode))
      s.pad_mode[p] = pad_mode_from_settings_string(mode, 1), s.has_pad_mode[p] = true;
    int64_t dz = 0;
    if (get_int(t, kDzKeys[p], dz) && static_cast<uint64_t>(dz) <= 32767)
      s.pad_deadzone[p] = static_cast<int32_t>(dz), s.has_pad_deadzone[p] = true;
  }
  if (get_bool(t, "multitap", s.multitap)) s.has_multitap = true;
  if (get_bool(t, "multitap_analog", s.multitap_analog)) s.has_multitap_analog = true;
  int64_t dz = 0;
  // Has to follow the loop above, because the fill depends on which players already have a flag.
  // With p2_deadzone = 4000 and deadzone = 8000, player 2 keeps 4000 and the other four get 8000.
  // A player whose own value was out of range has no flag and is filled too.
  if (get_int(t, "deadzone", dz) && dz >= 0 && dz <= 32767) {
    s.deadzone = static_cast<int32_t>(dz);
    s.has_deadzone = true;
    // The legacy single deadzone fills every player that gave none itself.
    for (int p = 0; p < 5; ++p) {
      if (s.has_pad_deadzone[p]) continue;
      s.pad_deadzone[p] = s.deadzone;
      s.has_pad_deadzone[p] = true;
    }
  }
}

// Ties a top-level table name to the function that reads it into the shared settings object.
struct TableReader {
  const char* name;
  void (*read)(const toml::table&, S&);
};

// Each table feeds its own set of fields, so the order of rows does not affect the result. Names
// missing from this list are ignored on load.
const TableReader kTables[] = {
    {"video", read_video},
    {"audio", read_audio},
    {"hotkeys", read_hotkeys},
    {"launcher", read_launcher},
    {"netplay", read_netplay},
    {"bios", read_bios},
    {"disc", read_disc},
    {"memcard", read_memcard},
    {"localization", read_localization},
    {"vorelle_timing", read_vorelle_timing},
    {"controller", read_controller},
};

}  // namespace

// Does not report by exception for unreadable or malformed files: the caller has to look at
// read_failed and parse_failed. In both cases the settings are still at their defaults, because no
// table reader has run yet.
UserSettings load_user_settings(const fs::path& path) {
  UserSettings s;
  if (path.empty()) return s;
  std::error_code ec;
  // A file that does not exist is a plain false with no error code. The code is set only when the
  // status cannot be determined, for example when a directory on the way denies access, and that
  // must not pass for a first run without a file.
  const bool there = fs::exists(path, ec);
  if (ec) {
    s.read_failed = true;
    s.read_error = path.string() + ": " + ec.message();
    return s;
  }
  if (!there) return s;
  // Reading and parsing apart: only text that was read and is not TOML
  // counts as broken.
  std::string text;
  if (!platform::read_text_file_capped(path, kConfigFileMaxBytes, text, &s.read_error)) {
    s.read_failed = true;
    return s;
  }
  toml::value doc;
  try {
    // The path is passed as the document name, so syntax errors already mention the file.
    // TomlTooLarge messages do not, hence the prefix added in its handler. That handler must also
    // stay first: the type derives from std::exception, and the general handler would mark the
    // file as broken.
    doc = parse_toml_text(text, path.string());
  } catch (const TomlTooLarge& e) {
    // Valid TOML, only too costly to read: the file is not broken, so it
    // stays where it is and this run uses the defaults.
    s.read_failed = true;
    s.read_error = path.string() + ": " + e.what();
    return s;
  } catch (const std::exception& e) {
    s.parse_failed = true;
    s.parse_error = e.what();
    return s;
  } catch (...) {
    s.parse_failed = true;
    return s;
  }
  if (!doc.is_table()) return s;
  const toml::table& root = doc.as_table();
  // Runs outside the try block. The readers check the type of a value before taking it, so a
  // mistyped entry is skipped instead of raising toml11's type error.
  for (const TableReader& r : kTables) {
    const toml::value* v = find(root, r.name);
    // A known name holding something else, such as video = 1, is passed over like a missing table.
    if (v && v->is_table()) r.read(v->as_table(), s);
  }
  return s;
}

// ---- writer ----

namespace {

std::string quoted(const std::string& s) { return toml_quote(s); }
// The generic form uses forward slashes, so on Windows ordinary separators need no backslash
// escapes in the file.
std::string quoted(const fs::path& p) { return quoted(p.generic_string()); }

const char* tf(bool b) { return b ? "true" : "false"; }

// At most six significant digits, always in a form TOML reads as a float.
std::string float_text(double d) {
  // The characters searched for are the signs of a float: a point, an exponent, or the n in nan
  // and inf. 0.5 stays as it is, while 1.0 is formatted as "1" and becomes "1.0"; left as "1" it
  // would be read back as an integer and dropped by read_video.
  std::string t = fmt::format("{:.6g}", d);
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

// A number without a name is written as "software", so the output is always a name the loader
// knows.
const char* renderer_name(int32_t v) { return v == 2 ? "vulkan" : v == 1 ? "opengl" : "software"; }
const char* fmv_name(int32_t v) {
  return v == 1 ? "bilinear" : v == 2 ? "sharp" : v == 0 ? "nearest" : "bicubic";
}
const char* crt_name(int32_t v) {
  return v == 2 ? "composite" : v == 3 ? "trinitron" : v == 1 ? "crt" : "raw";
}
// Goes by sign, not exact value: any positive number is saved as "on" and loads as 1, any negative
// one as "adaptive" and loads as -1.
const char* vsync_name(int32_t v) { return v == 0 ? "immediate" : v > 0 ? "on" : "adaptive"; }

void write_video(const S& s, std::string& o) {
  // The value is built before `has` is looked at, so the conversions in the calls below also run
  // for settings that were never given and must accept whatever the field holds.
  auto line = [&](bool has, const char* frag, const std::string& value) {
    if (has) o += frag + value + "\n";
  };
  // The explicit std::string is needed: a const char* converts equally well to std::string and to
  // fs::path, so calling quoted with it directly would be ambiguous.
  auto q = [](const char* t) { return quoted(std::string(t)); };
  line(s.has_renderer, "renderer          = ", q(renderer_name(s.renderer)));
  line(s.has_supersampling, "supersampling     = ", std::to_string(s.supersampling));
  line(s.has_window_width, "window_width      = ", std::to_string(s.window_width));
  line(s.has_antialiasing, "antialiasing      = ", tf(s.antialiasing));
  line(s.has_texture_filtering,
       "texture_filtering = ", q(s.texture_filtering ? "bilinear" : "nearest"));
  line(s.has_fmv_filter, "fmv_filter        = ", q(fmv_name(s.fmv_filter)));
  line(s.has_geometry_correction, "geometry_correction   = ", tf(s.geometry_correction));
  line(s.has_perspective_texturing, "perspective_texturing = ", tf(s.perspective_texturing));
  line(s.has_crt_filter, "crt_filter        = ", q(crt_name(s.crt_filter)));
  line(s.has_scanlines, "scanlines         = ", tf(s.scanlines));
  line(s.has_scanline_strength, "scanline_strength = ", float_text(s.scanline_strength));
  line(s.has_auto_skip_fmv, "auto_skip_fmv     = ", tf(s.auto_skip_fmv));
  line(s.has_fast_boot, "fast_boot         = ", tf(s.fast_boot));
  line(s.has_bios_hle, "bios_hle          = ", tf(s.bios_hle));
  line(s.has_fullscreen, "fullscreen        = ", std::to_string(s.fullscreen));
  line(s.has_low_latency_input, "low_latency_input = ", tf(s.low_latency_input));
  line(s.has_vsync, "vsync             = ", q(vsync_name(s.vsync)));
  line(s.has_frame_interpolation, "frame_interpolation = ", tf(s.frame_interpolation));
  line(s.has_frame_interpolation_fps,
       "frame_interpolation_fps = ", std::to_string(s.frame_interpolation_fps));
  line(s.has_aspect_ratio,
       "aspect_ratio      = ", quoted(fmt::format("{}:{}", s.aspect_num, s.aspect_den)));
  line(s.has_adaptive_view, "adaptive_view     = ", tf(s.adaptive_view));
  line(s.has_rewind, "rewind            = ", tf(s.rewind));
  line(s.has_rewind_depth, "rewind_depth      = ", std::to_string(s.rewind_depth));
  line(s.has_rewind_interval, "rewind_interval   = ", std::to_string(s.rewind_interval));
}

// Builds the complete file from the struct alone. Comments and unknown keys from an earlier file
// are not carried over. Each table header is emitted once at most, as TOML does not allow a table
// to be defined twice.
std::string settings_text(const S& s) {
  std::string o;
  o += "# korvalith user settings - written by the launcher. Safe to hand-edit.\n";
  o += "# Overrides the bundled game.toml; the command line overrides this file.\n\n";
  // The video and audio headers are written even when nothing follows them; an empty table is
  // valid TOML. The later tables appear only when they have something to hold.
  o += "[video]\n";
  write_video(s, o);
  o += "\n[audio]\n";
  if (s.has_frequency) o += "frequency = " + std::to_string(s.frequency) + "\n";
  if (s.has_spu_hq) o += std::string("spu_hq = ") + tf(s.spu_hq) + "\n";
  if (s.has_rewind_pad || s.has_save_state_menu_pad) {
    o += "\n[hotkeys]\n";
    if (s.has_rewind_pad) o += "rewind_pad = " + std::to_string(s.rewind_pad) + "\n";
    if (s.has_save_state_menu_pad)
      o += "save_state_menu_pad = " + std::to_string(s.save_state_menu_pad) + "\n";
  }
  if (s.has_skip_launcher)
    o += std::string("\n[launcher]\nskip_launcher = ") + tf(s.skip_launcher) + "\n";
  // The flag alone is not enough here: an empty string would be ignored by the loader, and testing
  // both first also avoids a header with no keys.
  const bool name = s.has_player_name && !s.player_name.empty();
  const bool lobby = s.has_lobby_url && !s.lobby_url.empty();
  if (name || lobby) {
    o += "\n[netplay]\n";
    if (name) o += "player_name = " + quoted(s.player_name) + "\n";
    if (lobby) o += "lobby_url = " + quoted(s.lobby_url) + "\n";
  }
  if (s.has_bios_path) o += "\n[bios]\npath = " + quoted(s.bios_path) + "\n";
  if (s.has_disc_path || s.has_disc_selected) {
    o += "\n[disc]\n";
    if (s.has_disc_path) o += "path = " + quoted(s.disc_path) + "\n";
    if (s.has_disc_selected) o += "selected = " + std::to_string(s.disc_selected) + "\n";
  }
  if (s.has_memcard_dir || s.has_memcard_card1 || s.has_memcard_card2 || s.has_memcard_enable1 ||
      s.has_memcard_enable2) {
    o += "\n[memcard]\n";
    if (s.has_memcard_dir) o += "dir     = " + quoted(s.memcard_dir) + "\n";
    if (s.has_memcard_card1) o += "card1   = " + quoted(s.memcard_card1) + "\n";
    if (s.has_memcard_card2) o += "card2   = " + quoted(s.memcard_card2) + "\n";
    if (s.has_memcard_enable1) o += std::string("enable1 = ") + tf(s.memcard_enable1) + "\n";
    if (s.has_memcard_enable2) o += std::string("enable2 = ") + tf(s.memcard_enable2) + "\n";
  }
  // Decides whether the controller header is needed, so this must look at the same per-player
  // flags as the loop that writes the keys.
  bool any_player = false;
  for (int p = 0; p < 5; ++p)
    any_player |= s.has_pad_device[p] || s.has_pad_mode[p] || s.has_pad_deadzone[p];
  if (s.has_deadzone || s.has_multitap || s.has_multitap_analog || any_player) {
    o += "\n[controller]\n";
    for (int p = 0; p < 5; ++p) {
      if (s.has_pad_device[p])
        o += std::string(kDevKeys[p]) + " = " + quoted(s.pad_device[p]) + "\n";
      if (s.has_pad_mode[p])
        o += std::string(kModeKeys[p]) + "   = " +
             quoted(std::string(pad_mode_to_string(s.pad_mode[p]))) + "\n";
      if (s.has_pad_deadzone[p])
        o += std::string(kDzKeys[p]) + " = " + std::to_string(s.pad_deadzone[p]) + "\n";
    }
    if (s.has_multitap) o += std::string("multitap  = ") + tf(s.multitap) + "\n";
    if (s.has_multitap_analog)
      o += std::string("multitap_analog = ") + tf(s.multitap_analog) + "\n";
    // The shared key carries player 1's value whenever there is one, and the shared field only
    // otherwise. With a player 1 value of 5000 and a shared 8000, the line says 5000.
    if (s.has_deadzone || s.has_pad_deadzone[0])
      o += "deadzone  = " + std::to_string(s.has_pad_deadzone[0] ? s.pad_deadzone[0] : s.deadzone) +
           "\n";
  }
  if (s.has_language) o += "\n[localization]\nlanguage = " + quoted(s.language) + "\n";
  if (s.has_vorelle_timing_mode || s.has_vorelle_timing_extra_early ||
      s.has_vorelle_timing_extra_late) {
    o += "\n[vorelle_timing]\n";
    if (s.has_vorelle_timing_mode) o += "mode = " + quoted(s.vorelle_timing_mode) + "\n";
    if (s.has_vorelle_timing_extra_early)
      o += "extra_early = " + std::to_string(s.vorelle_timing_extra_early) + "\n";
    if (s.has_vorelle_timing_extra_late)
      o += "extra_late = " + std::to_string(s.vorelle_timing_extra_late) + "\n";
  }
  return o;
}

}  // namespace

// Returns false after printing the reason when the write fails; a caller that ignores the result
// loses only the new settings.
bool save_user_settings(const fs::path& path, const UserSettings& settings) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // The error code is dropped on purpose of flow: if the directory could not be made, the write
    // below fails and reports it. A directory that already exists is not an error.
    fs::create_directories(path.parent_path(), ec);
  }
  std::string err;
  if (!platform::write_file_atomic(path, settings_text(settings), &err)) {
    fmt::print(stderr, "korvalith: settings not saved, the old file is kept: {}\n", err);
    return false;
  }
  return true;
}

// ---- shared value parsers ----

int32_t pad_mode_from_string(const std::string& text, int32_t fallback) {
  const std::string t = ascii_lower(text);
  // The check comes before the fallback so that this value stops the caller with an exception
  // instead of turning into a default. Case does not matter, as the text has been lower-cased.
  if (t == "hybrid")
    throw std::runtime_error(
        "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
        "not a game.toml value. Use \"analog\" or \"digital\" here.");
  if (t == "analog") return 1;
  if (t == "digital") return 2;
  return fallback;
}

// The lenient counterpart for the user's own file: it never rejects "hybrid" but reads it as 1, so
// read_controller can call it without guarding against an exception.
int32_t pad_mode_from_settings_string(const std::string& text, int32_t fallback) {
  const std::string t = ascii_lower(text);
  if (t == "analog" || t == "hybrid") return 1;
  if (t == "digital") return 2;
  return fallback;
}

// Everything except 2 is written as "analog", so a mode of 0 would load back as 1.
const char* pad_mode_to_string(int32_t mode) { return mode == 2 ? "digital" : "analog"; }

// The standard string-to-int conversion that must consume the whole part.
static bool whole_int(const std::string& part, int& out) {
  if (part.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(part.c_str(), &end, 10);
  // The end must be at the string's full size, which rejects "16x" as well as text cut short by an
  // embedded zero byte. The int limits matter where long is 64 bits wide. Leading spaces and a
  // sign are accepted by strtol, so "16: 9" still parses as a ratio.
  if (end == part.c_str() || end != part.c_str() + part.size() || errno == ERANGE || v < INT_MIN ||
      v > INT_MAX)
    return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_aspect_ratio(const std::string& text, int32_t& out_w, int32_t& out_h) {
  const size_t colon = text.find(':');
  // Both sides need at least one character, so ":9" and "16:" fail. Only the first colon splits
  // the text; in "16:9:1" the second part is "9:1", which whole_int refuses.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  int w = 0, h = 0;
  if (!whole_int(text.substr(0, colon), w) || !whole_int(text.substr(colon + 1), h)) return false;
  if (w < 1 || w > 99 || h < 1 || h > 99) return false;
  // Cross-multiplied to stay in integers: accepts ratios from 4:3 to 32:9, both included. For 16:9
  // the tests compare 48 with 36 and 144 with 288, so it passes; 5:4 gives 15 against 16 and is
  // refused as too narrow. The limit of 99 above keeps the products small.
  if (w * 3 < h * 4 || w * 9 > h * 32) return false;
  out_w = w;
  out_h = h;
  return true;
}

}  // namespace KorvalithV4
