/*
 * Turns the parsed game.toml into one RuntimeConfig that starts from the struct's defaults and is
 * overwritten key by key. parse_runtime_block owns that object and hands it by reference to one
 * reader per table; a missing table or key leaves the default standing. Optional keys, range
 * checks and word lists go through small shared helpers, and a refused value ends in fail(), whose
 * exception leaves the caller without a half-filled result. Order matters where several keys write
 * the same field, as with the language and the pad modes: the later read wins. The has_ flags
 * record that the file gave a value, even one equal to the default.
 */
#include "config/runtime_config.h"

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "config/project_root.h"
#include "config/toml_util.h"
#include "config/user_settings.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

using R = RuntimeConfig;

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Keeps the low 32 bits and reads them as signed, so 120 stays 120 and 0xFFFFFFFF becomes -1.
// Going through uint32_t first makes the wrap explicit.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A string key that must be one of `names`; names[i] gives value i.
bool get_choice(const toml::value& t, const char* key, std::initializer_list<const char*> names,
                int32_t& out, const char* message_fmt) {
  std::string text;
  if (!get_opt(t, key, text)) return false;
  int32_t i = 0;
  for (const char* n : names) {
    // The match is exact, capitals included. The position found is what gets stored, so reordering
    // a caller's list changes the meaning of the number: in the fmv_filter list "sharp" is 2.
    if (text == n) {
      out = i;
      return true;
    }
    ++i;
  }
  // Reached only when the key is present but matches no name; an absent key returned false earlier
  // and left `out` alone. fmt::runtime is needed because the format text arrives as a parameter,
  // not as a compile-time constant.
  fail(fmt::format(fmt::runtime(message_fmt), text));
}

// An integer key that must lie in lo..hi (unsigned); the message gets the
// value as written.
bool get_ranged(const toml::value& t, const char* key, uint64_t lo, uint64_t hi, int64_t& out,
                const std::string& message_fmt) {
  if (!get_opt(t, key, out)) return false;
  // `out` already holds the value here, before it is checked. Callers therefore pass a scratch
  // integer and copy it to its narrower field only after a true return, when the range guarantees
  // that the cast loses nothing.
  if (!in_range_u(out, lo, hi)) fail(fmt::format(fmt::runtime(message_fmt), out));
  return true;
}

void read_localization(const toml::value& t, R& r) {
  get_opt(t, "language", r.language);
  // Read second, so "default" beats "language" when both are present. A "language" key in
  // [runtime] is read later still and beats both.
  get_opt(t, "default", r.language);
  if (!t.contains("languages")) return;
  const toml::value& langs = toml::find(t, "languages");
  // The language list is lenient, unlike the rest: a non-array is ignored, an entry without a code
  // or with an empty one is dropped, and a missing label falls back to the code.
  if (!langs.is_array()) return;
  for (const toml::value& e : langs.as_array()) {
    if (!e.contains("code")) continue;
    R::LanguageOption o;
    o.code = toml::find<std::string>(e, "code");
    o.label = e.contains("label") ? toml::find<std::string>(e, "label") : o.code;
    if (!o.code.empty()) r.languages.push_back(std::move(o));
  }
}

// Checks one route completely before appending it, so r.warm_cd_routes holds only routes with at
// least one LBA. `label` names the table or entry in the error messages.
void read_route(const toml::value& t, const std::string& label, R& r) {
  if (!t.contains("arm_lba") || !t.contains("lbas")) fail(label + " arm_lba and lbas are required");
  R::WarmCdRoute route;
  const int64_t arm = toml::find<int64_t>(t, "arm_lba");
  // The upper bound of 0x7FFFFFFF keeps the later cast to uint32_t exact; the LBAs below have the
  // same limit.
  if (!in_range_u(arm, 0, 0x7FFFFFFF)) fail(fmt::format("{} arm_lba out of range: {}", label, arm));
  route.arm_lba = static_cast<uint32_t>(arm);
  const auto lbas = toml::find<std::vector<int64_t>>(t, "lbas");
  if (lbas.empty() || lbas.size() > 64) fail(label + " lbas must contain 1..64 entries");
  for (int64_t l : lbas) {
    if (!in_range_u(l, 0, 0x7FFFFFFF)) fail(fmt::format("{} LBA out of range: {}", label, l));
    route.lbas.push_back(static_cast<uint32_t>(l));
  }
  // The default stays in `rate` when the key is absent, and the range test runs only for a value
  // the file gave.
  int64_t rate = 32;
  if (get_opt(t, "instant_max_per_frame", rate) && !in_range_u(rate, 1, 4096))
    fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, rate));
  route.instant_max_per_frame = static_cast<uint32_t>(rate);
  // Two routes clash when both the arm LBA and the first delivered LBA agree. Arm 1000 with lbas
  // 1200, 1201 clashes with arm 1000 and lbas 1200, 1300, but not with arm 1000 and lbas 1300.
  // front() has an element to return because empty lists were refused above, for stored routes
  // too.
  for (const R::WarmCdRoute& o : r.warm_cd_routes) {
    if (o.arm_lba == route.arm_lba && o.lbas.front() == route.lbas.front())
      fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba,
                       route.lbas.front()));
  }
  r.warm_cd_routes.push_back(std::move(route));
}

// Accepts the old single table and the newer array together. The single one is read first, so an
// array entry that repeats it is reported as the duplicate; it does not count towards the array's
// limit of 16.
void read_routes(const toml::value& t, R& r) {
  if (t.contains("warm_cd_route")) {
    std::fputs(
        "korvalith: warning: [runtime.warm_cd_route] is deprecated; use "
        "[[runtime.warm_cd_routes]]\n",
        stderr);
    read_route(toml::find(t, "warm_cd_route"), "[runtime.warm_cd_route]", r);
  }
  if (!t.contains("warm_cd_routes")) return;
  const toml::value& routes = toml::find(t, "warm_cd_routes");
  // An array that is present but empty is an error; to have no routes, leave the key out.
  if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > 16)
    fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
  size_t i = 0;
  for (const toml::value& e : routes.as_array()) {
    if (!e.is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
    // Entries are numbered from 0 in messages, so the second route is "entry 1".
    read_route(e, fmt::format("[[runtime.warm_cd_routes]] entry {}", i++), r);
  }
}

// Where captures are kept: a folder inside the project, also once symbolic
// links are followed.
void check_persist_dir(const std::string& v, const fs::path& project_root) {
  const char* key = "runtime.overlay_capture_persist_dir";
  if (v.find('\0') != std::string::npos) fail(fmt::format("{} must not contain a NUL byte", key));
  if (v.empty()) return;
  // A drive letter is refused on every platform, also without a slash after it: "C:caps" is as
  // unacceptable as "C:/caps".
  const bool drive = v.size() >= 2 && v[1] == ':' &&
                     ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'));
  if (v[0] == '/' || v[0] == '\\' || drive) fail(fmt::format("{} must be project-relative", key));
  // Compares whole path components, with both slashes as separators on every platform. "a/../b" is
  // refused although it would end up inside the project, while "a..b/c" passes. A trailing slash
  // only yields a last, empty component.
  for (size_t start = 0;;) {
    size_t sep = v.find_first_of("/\\", start);
    if (v.compare(start, sep == std::string::npos ? std::string::npos : sep - start, "..") == 0)
      fail(fmt::format("{} must stay inside the project", key));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  std::error_code ec1, ec2;
  // The text check above cannot see symbolic links, so both paths are resolved and compared again.
  // weakly_canonical accepts a folder that does not exist yet. With the project at /p and "caps" a
  // link to /data, the target is /data, its relative path is "../data", and it is refused.
  const fs::path base = fs::weakly_canonical(fs::absolute(project_root), ec1);
  const fs::path target = fs::weakly_canonical(fs::absolute(project_root / v), ec2);
  const fs::path rel = target.lexically_relative(base);
  // The order of the tests matters: the first component may be looked at only once the relative
  // path is known not to be empty.
  if (ec1 || ec2 || rel.empty() || *rel.begin() == "..")
    fail(fmt::format("{} must stay inside the project", key));
}

void read_region_floor(const toml::value& t, R& r) {
  if (!t.contains("overlay_region_floor")) return;
  const toml::value& v = toml::find(t, "overlay_region_floor");
  const char* range_msg =
      "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 "
      "prefix allowed): ";
  uint32_t floor = 0;
  if (v.is_integer()) {
    const int64_t i = v.as_integer();
    // A negative integer becomes a huge unsigned number in this cast, so the one comparison
    // refuses both negative values and those past 32 bits. The message still shows the number as
    // written.
    if (static_cast<uint64_t>(i) > 0xFFFFFFFFull) fail(range_msg + std::to_string(i));
    floor = static_cast<uint32_t>(i);
  } else {
    floor = parse_hex(toml::find<std::string>(t, "overlay_region_floor"),
                      "runtime.overlay_region_floor");
  }
  // Drops the top three address bits for the range test only. 0x80150000 is tested as 0x150000 and
  // passes, while 0x80008000 becomes 0x8000 and is refused. The field keeps the address with its
  // prefix.
  const uint32_t phys = floor & 0x1FFFFFFFu;
  if (phys < 0x10000 || phys > 0x1FFFFF) fail(range_msg + fmt::format("0x{:08X}", floor));
  r.overlay_region_floor = floor;
  r.has_overlay_region_floor = true;
}

// Pairs a key with the RuntimeConfig member it fills, so a plain switch needs just a table row and
// a field. These switches have no has_ flag: an absent key and one set to the default look the
// same afterwards.
struct BoolKey {
  const char* key;
  bool R::*field;
};

const BoolKey kRuntimeBools[] = {
    {"fast_boot", &R::fast_boot},
    {"openbios", &R::openbios},
    {"bios_hle", &R::bios_hle},
    {"bios_hle_keep_intro", &R::bios_hle_keep_intro},
    {"hle_scheduler", &R::hle_scheduler},
    {"overlay_cache", &R::overlay_cache},
    {"overlay_capture_history", &R::overlay_capture_history},
};

void read_runtime(const toml::value& t, const fs::path& project_root, R& r) {
  get_opt(t, "language", r.language);
  int64_t i = 0;
  if (get_ranged(t, "debug_port", 0, 65535, i, "[runtime] debug_port out of range (0..65535): {}"))
    r.debug_port = static_cast<uint16_t>(i), r.has_debug_port = true;
  if (get_opt(t, "window_title", r.window_title)) r.has_window_title = true;
  std::string text;
  if (get_opt(t, "controller", text)) {
    // Lower-cased before the test, so "DualShock" is accepted and stored as "dualshock".
    text = ascii_lower(text);
    if (text != "digital" && text != "dualshock")
      fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", text));
    r.controller = text;
    r.has_controller = true;
  }
  // Joining with an absolute path replaces the left side, so an absolute memcard_dir is kept and a
  // relative one is taken from the project root, not the working directory.
  if (get_opt(t, "memcard_dir", text))
    r.memcard_dir = fs::absolute(project_root / text), r.has_memcard_dir = true;
  if (get_opt(t, "disc_speed", r.disc_speed)) r.has_disc_speed = true;
  if (get_ranged(t, "instant_max_per_frame", 1, 4096, i,
                 "[runtime] instant_max_per_frame out of range (1..4096): {}"))
    r.instant_max_per_frame = static_cast<uint32_t>(i), r.has_instant_max_per_frame = true;
  read_routes(t, r);
  for (const BoolKey& b : kRuntimeBools) get_opt(t, b.key, r.*b.field);
  if (get_opt(t, "overlay_capture_persist_dir", text)) {
    // Must run before the store. The text is then kept as written, still relative to the project.
    check_persist_dir(text, project_root);
    r.overlay_capture_persist_dir = text;
  }
  if (get_opt(t, "turbo_loads", r.turbo_loads)) r.has_turbo_loads = true;
  if (get_opt(t, "offer_turbo_loads", r.offer_turbo_loads)) r.has_offer_turbo_loads = true;
  get_opt(t, "turbo_audio_sink", r.turbo_audio_sink);
  get_opt(t, "idle_skip", r.idle_skip);
  // An empty command counts as not set: the flag follows the text, not the presence of the key.
  if (get_opt(t, "overlay_autocompile_cmd", r.overlay_autocompile_cmd))
    r.has_overlay_autocompile_cmd = !r.overlay_autocompile_cmd.empty();
  if (get_opt(t, "overlay_autocompile_cmd_tcc", r.overlay_autocompile_cmd_tcc))
    r.has_overlay_autocompile_cmd_tcc = !r.overlay_autocompile_cmd_tcc.empty();
  get_opt(t, "overlay_backend", r.overlay_backend);
  read_region_floor(t, r);
  std::vector<std::string> block;
  if (get_opt(t, "overlay_native_block", block))
    for (const std::string& s : block)
      r.overlay_native_block.push_back(parse_hex(s, "runtime.overlay_native_block"));
}

void read_vorelle_timing(const toml::value& t, R& r) {
  // Set by the table's presence alone, so an empty [vorelle_timing] still raises the flag with the
  // default mode and zero extras.
  r.has_vorelle_timing = true;
  if (get_opt(t, "mode", r.vorelle_timing_mode))
    r.vorelle_timing_mode = ascii_lower(r.vorelle_timing_mode);
  int64_t i = 0;
  for (auto [key, field] : {std::pair{"extra_early", &R::vorelle_timing_extra_early},
                            std::pair{"extra_late", &R::vorelle_timing_extra_late}}) {
    // The message is formatted twice: this pass fills in the key and turns the doubled braces into
    // a single pair, which get_ranged then fills with the value.
    if (get_ranged(t, key, 0, 60, i,
                   fmt::format("[vorelle_timing] {} out of range (0..60): {{}}", key)))
      r.*field = static_cast<uint32_t>(i);
  }
}

const BoolKey kVideoBools[] = {
    {"antialiasing", &R::antialiasing},
    {"offer_vulkan", &R::offer_vulkan},
    {"geometry_correction", &R::geometry_correction},
    {"perspective_texturing", &R::perspective_texturing},
    {"pgxp_cpu_mode", &R::pgxp_cpu_mode},
};

void read_video(const toml::value& t, R& r) {
  int64_t i = 0;
  if (get_ranged(t, "supersampling", 1, 4, i, "[video] supersampling out of range (1..4): {}"))
    r.supersampling = static_cast<uint32_t>(i);
  if (get_ranged(t, "window_width", 640, 7680, i,
                 "[video] window_width out of range (640..7680): {}"))
    r.window_width = static_cast<uint32_t>(i);
  get_opt(t, "antialiasing", r.antialiasing);
  get_choice(t, "texture_filtering", {"nearest", "bilinear"}, r.texture_filtering,
             "[video] texture_filtering must be \"nearest\" or \"bilinear\": {}");
  get_choice(t, "fmv_filter", {"nearest", "bilinear", "sharp", "bicubic"}, r.fmv_filter,
             "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}");
  get_choice(t, "renderer", {"software", "opengl", "vulkan"}, r.renderer,
             "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}");
  for (const BoolKey& b : kVideoBools) get_opt(t, b.key, r.*b.field);
  get_opt(t, "pgxp_tolerance", r.pgxp_tolerance);
  get_choice(t, "crt_filter", {"raw", "crt", "composite", "trinitron"}, r.crt_filter,
             "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}");
  get_opt(t, "scanlines", r.scanlines);
  // Out-of-range strengths are clamped instead of refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  if (get_opt(t, "scanline_strength", r.scanline_strength))
    r.scanline_strength =
        r.scanline_strength < 0.0 ? 0.0 : (r.scanline_strength > 1.0 ? 1.0 : r.scanline_strength);
  get_opt(t, "auto_skip_fmv", r.auto_skip_fmv);
  get_opt(t, "offer_skip_fmv", r.offer_skip_fmv);
  if (get_opt(t, "fmv_skip_total_table", i)) r.fmv_skip_total_table = static_cast<uint32_t>(i);
  if (get_opt(t, "fmv_skip_movie_id", i)) r.fmv_skip_movie_id = static_cast<uint32_t>(i);
  if (get_opt(t, "fmv_skip_end_total", i)) r.fmv_skip_end_total = static_cast<uint32_t>(i);
  get_opt(t, "fmv_skip_no_xa", r.fmv_skip_no_xa);
  if (get_opt(t, "fmv_skip_no_xa_hold", i)) {
    r.fmv_skip_no_xa_hold = static_cast<uint32_t>(i);
    // Checked after the cast to unsigned, where -1 has become 4294967295 and fails the upper
    // bound.
    if (r.fmv_skip_no_xa_hold < 4 || r.fmv_skip_no_xa_hold > 3600)
      fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
  }
  get_opt(t, "low_latency_input", r.low_latency_input);
  std::string text;
  // Spelled out instead of using get_choice because two words share a value and adaptive is -1,
  // which a list position cannot express.
  if (get_opt(t, "vsync", text)) {
    if (text == "on" || text == "vsync")
      r.vsync = 1;
    else if (text == "off" || text == "immediate")
      r.vsync = 0;
    else if (text == "adaptive")
      r.vsync = -1;
    else
      fail(
          fmt::format("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", text));
  }
  get_opt(t, "frame_interpolation", r.frame_interpolation);
  if (get_opt(t, "frame_interpolation_fps", i)) {
    r.frame_interpolation_fps = low32(i);
    // 0 is the only value below 90 that is accepted: 60 and negative rates are refused, 120
    // passes.
    if (r.frame_interpolation_fps != 0 && r.frame_interpolation_fps < 90)
      fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
  }
  get_opt(t, "offer_frame_interpolation", r.offer_frame_interpolation);
  // The parser runs only when the key is present; otherwise the 4:3 defaults stay.
  if (get_opt(t, "aspect_ratio", text) && !parse_aspect_ratio(text, r.aspect_num, r.aspect_den))
    fail(
        fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than "
                    "32:9 (e.g. \"4:3\", \"16:9\"): {}",
                    text));
}

void read_audio(const toml::value& t, R& r) {
  int64_t i = 0;
  if (get_ranged(t, "buffer_ms", 30, 500, i, "[audio] buffer_ms out of range (30..500): {}"))
    r.buffer_ms = static_cast<uint32_t>(i);
  get_opt(t, "spu_hq", r.spu_hq);
}

// Later keys overwrite earlier ones: the analog switches first, then the mode names, and within
// each group the default before the single ports. With default_analog = true and p2_analog = false
// the modes are 1 and 2, but a default_mode key would then replace both.
void read_controller(const toml::value& t, R& r) {
  bool b = false;
  if (get_opt(t, "default_analog", b)) r.p1_mode = r.p2_mode = b ? 1 : 2, r.has_pad_modes = true;
  if (get_opt(t, "p1_analog", b)) r.p1_mode = b ? 1 : 2, r.has_pad_modes = true;
  if (get_opt(t, "p2_analog", b)) r.p2_mode = b ? 1 : 2, r.has_pad_modes = true;
  std::string text;
  if (get_opt(t, "default_mode", text))
    r.p1_mode = r.p2_mode = pad_mode_from_string(text, 1), r.has_pad_modes = true;
  if (get_opt(t, "p1_mode", text))
    r.p1_mode = pad_mode_from_string(text, 1), r.has_pad_modes = true;
  if (get_opt(t, "p2_mode", text))
    r.p2_mode = pad_mode_from_string(text, 1), r.has_pad_modes = true;
  // An empty device name leaves the flag false, as if the key were absent.
  if (get_opt(t, "p1_device", r.p1_device)) r.has_p1_device = !r.p1_device.empty();
  if (get_opt(t, "p2_device", r.p2_device)) r.has_p2_device = !r.p2_device.empty();
  get_opt(t, "lock_mode", r.lock_mode);
  get_opt(t, "lock_device", r.lock_device);
  int64_t i = 0;
  if (get_ranged(t, "deadzone", 0, 32767, i, "[controller] deadzone out of range (0..32767): {}"))
    r.deadzone = static_cast<int32_t>(i), r.has_deadzone = true;
  if (get_opt(t, "multitap_port", i)) {
    if (i != 1 && i != 2) fail(fmt::format("[controller] multitap_port must be 1 or 2, got {}", i));
    r.multitap_port = static_cast<int32_t>(i);
    r.has_multitap_port = true;
  }
  if (get_opt(t, "multitap_analog", r.multitap_analog)) r.has_multitap_analog = true;
  get_opt(t, "legacy_pad_config", r.legacy_pad_config);
  if (get_ranged(t, "anti_deadzone", 0, 32767, i,
                 "[controller] anti_deadzone out of range (0..32767): {}"))
    r.anti_deadzone = static_cast<int32_t>(i), r.has_anti_deadzone = true;
}

}  // namespace

RuntimeConfig parse_runtime_block(const toml::value& root, const fs::path& project_root) {
  RuntimeConfig r;
  // Must come before [runtime], whose "language" key is meant to have the last word.
  if (root.contains("localization")) read_localization(toml::find(root, "localization"), r);
  if (root.contains("runtime")) read_runtime(toml::find(root, "runtime"), project_root, r);
  if (root.contains("vorelle_timing")) {
    const toml::value& vt = toml::find(root, "vorelle_timing");
    (void)vt.as_table();  // a non-table is toml11's type error, before the flag is set
    read_vorelle_timing(vt, r);
  }
  if (root.contains("video")) read_video(toml::find(root, "video"), r);
  if (root.contains("audio")) read_audio(toml::find(root, "audio"), r);
  if (root.contains("controller")) read_controller(toml::find(root, "controller"), r);
  return r;
}

}  // namespace KorvalithV4
