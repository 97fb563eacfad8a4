// The [widescreen] tables of game.toml: where the game's screen-edge culls,
// angle limits, view cones and screen-size compares sit, the word expected
// at each site, and how native-wide presentation treats HUD and backdrops.
#include <fmt/format.h>

#include <stdexcept>
#include <unordered_set>

#include "config/game_config.h"
#include "config/project_root.h"
#include "config/toml_util.h"

namespace KorvalithV4 {

namespace {

// MIPS R3000A instruction fields and the opcodes the site checks accept.
constexpr uint32_t kOpSpecial = 0x00, kOpAddi = 0x08, kOpAddiu = 0x09, kOpSlti = 0x0A,
                   kOpSltiu = 0x0B, kOpLui = 0x0F;
// SLT and SLTU share opcode 0 with the other register-form instructions, so only the low six bits
// tell them apart.
constexpr uint32_t kFunctSlt = 0x2A, kFunctSltu = 0x2B;
// These helpers cut fields out of an instruction word. 0x28420141, for example, has opcode 0x0A
// (SLTI), rs 2 and immediate 0x141, which is 321.
uint32_t opcode(uint32_t w) { return w >> 26; }
uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
uint32_t shamt(uint32_t w) { return (w >> 6) & 31; }
uint32_t funct(uint32_t w) { return w & 0x3F; }
// The 16 bits come back unsigned: an encoded -1 reads as 65535. The upper limits in the checks
// below therefore refuse negative immediates too.
uint32_t imm(uint32_t w) { return w & 0xFFFF; }

// Drops the three segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Lenient keys: a value of another TOML type counts as absent.
int64_t lenient_int(const toml::value& t, const char* key, int64_t def) {
  // The key is tested first because toml::find throws when it is missing. The default is returned
  // unchecked, so callers must range-check the result whichever way it came.
  if (!t.contains(key)) return def;
  const toml::value& v = toml::find(t, key);
  return v.is_integer() ? v.as_integer() : def;
}
// Only a TOML boolean counts; a 1 or a quoted "true" gives the default.
bool lenient_bool(const toml::value& t, const char* key, bool def) {
  if (!t.contains(key)) return def;
  const toml::value& v = toml::find(t, key);
  return v.is_boolean() ? v.as_boolean() : def;
}

// Each site address once, whatever segment it is written in.
struct SiteSet {
  // Holds masked addresses only; the site records keep the address as written. Each table creates
  // its own set, so one address may appear in two different tables but not twice in one.
  std::unordered_set<uint32_t> seen;
  bool add(uint32_t address) { return seen.insert(phys(address)).second; }
};

// Writes straight into the caller's record while reading, so a throw can leave it half filled.
// load_game_config passes its own local record, which is lost with the exception. Both references
// must outlive the reader.
struct WsReader {
  const std::string& where;
  GameConfig& c;

  void top(const toml::value& ws);
  void signed_bounds(const toml::value& ws);
  void cull(const toml::value& cull);
  void keep_sites(const toml::value& cull);
  void angle_sites(const toml::value& cull);
  void aspect_cone(const toml::value& cone);
  void cone_sites(const toml::value& cone);
  void hex_triple(const toml::value& cone, const char* key, uint32_t (&out)[3]);
  uint32_t site_reg(const toml::value& site, const char* key, uint32_t def);
  void bg2d(const toml::value& t);
};

// Reads the scalar keys of [widescreen]. Keys that mean something only together are checked for
// presence, not value, so a half-written pair is an error instead of being completed with a
// default.
void WsReader::top(const toml::value& ws) {
  hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", c.sprite_tag_funcs);
  if (ws.contains("sprite_anchor_addr"))
    c.sprite_anchor_addr = hex_key(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
  // The anchor is tested by value: writing it as 0 is the same as leaving it out. With no tag
  // functions it may stay 0.
  if (!c.sprite_tag_funcs.empty() && c.sprite_anchor_addr == 0)
    fail(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", where));
  get_opt(ws, "hud_sprt_squash", c.hud_sprt_squash);
  get_opt(ws, "auto_ui_squash", c.auto_ui_squash);
  get_opt(ws, "full_2d", c.full_2d);
  get_opt(ws, "gte_game_mode", c.gte_game_mode);
  get_opt(ws, "precise_nclip", c.precise_nclip);
  const bool has_gate_addr = ws.contains("gameplay_state_addr");
  const bool has_gate_values = ws.contains("gameplay_state_values");
  if (has_gate_addr)
    c.gameplay_state_addr = hex_key(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
  if (has_gate_addr != has_gate_values)
    fail(
        fmt::format("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set "
                    "together",
                    where));
  if (has_gate_values) {
    hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values",
             c.gameplay_state_values);
    // The pairing test sees only that the key exists, so an empty list has to be caught here.
    if (c.gameplay_state_values.empty())
      fail(fmt::format("{}: [widescreen] gameplay_state_values must not be empty", where));
  }
  get_opt(ws, "native_wide", c.native_wide);
  get_opt(ws, "nw_hud_corners", c.nw_hud_corners);
  const bool has_lo = ws.contains("nw_left_hud_packet_lo");
  const bool has_hi = ws.contains("nw_left_hud_packet_hi");
  if (has_lo)
    c.nw_left_hud_packet_lo =
        hex_key(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
  if (has_lo != has_hi)
    fail(
        fmt::format("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set "
                    "together",
                    where));
  // The pairing test has passed, so a written upper bound means the lower one was read as well.
  // The range must hold something: equal bounds are refused just like reversed ones.
  if (has_hi) {
    c.nw_left_hud_packet_hi =
        hex_key(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
    if (c.nw_left_hud_packet_lo >= c.nw_left_hud_packet_hi)
      fail(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", where));
  }
  get_opt(ws, "nw_backdrop", c.nw_backdrop);
  get_opt(ws, "clear_reveal", c.clear_reveal);
  get_opt(ws, "nw_flat_backdrop", c.nw_flat_backdrop);
  get_opt(ws, "nw_phase_backdrop", c.nw_phase_backdrop);
  get_opt(ws, "nw_textured_edges", c.nw_textured_edges);
  int64_t scale = 0;
  if (get_opt(ws, "nw_textured_edge_scale", scale)) {
    // Checked at 64 bits, before the narrowing cast, so a huge value cannot wrap into range. 0 and
    // 100 to 400 pass; 99 and 401 do not.
    if (scale != 0 && !(scale >= 100 && scale <= 400))
      fail(
          fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", where));
    c.nw_textured_edge_scale = static_cast<int32_t>(scale);
  }
  get_opt(ws, "nw_full_mirror", c.nw_full_mirror);
  signed_bounds(ws);
  get_opt(ws, "offer", c.offer);
  get_opt(ws, "offer_ultrawide", c.offer_ultrawide);
  get_opt(ws, "adaptive_view", c.adaptive_view);
}

// Reads the [[signed_x_bound]] entries. Each names a site and the word expected there, which has
// to be a LUI: 0x3C020140 passes, since its top six bits are 0x0F.
void WsReader::signed_bounds(const toml::value& ws) {
  if (!ws.contains("signed_x_bound")) return;
  SiteSet seen;
  for (const toml::value& e : toml::find(ws, "signed_x_bound").as_array()) {
    WidescreenSignedBoundSite s;
    s.address = hex_key(e, "address", "widescreen.signed_x_bound.address");
    s.expected = hex_key(e, "expected", "widescreen.signed_x_bound.expected");
    if (opcode(s.expected) != kOpLui)
      fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI", where));
    if (!seen.add(s.address))
      fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", where,
                       s.address));
    c.signed_x_bound_sites.push_back(s);
  }
}

// Reads [widescreen.cull]: the plain address lists first, then the site tables that carry an
// expected word, then the guard widths and the screen-size immediates. Every part is optional.
void WsReader::cull(const toml::value& cull) {
  // Pairs a key with the member it fills. The key also forms the name used in messages, so a new
  // list needs one row here and one field in GameConfig.
  struct ListKey {
    const char* key;
    std::vector<uint32_t> GameConfig::*field;
  };
  static const ListKey kLists[] = {
      {"bias_sites", &GameConfig::bias_sites},
      {"range_sites", &GameConfig::range_sites},
      {"a1_sites", &GameConfig::a1_sites},
      {"screen_x_sites", &GameConfig::screen_x_sites},
      {"slti_sites", &GameConfig::slti_sites},
      {"slti_lower_sites", &GameConfig::slti_lower_sites},
      {"bltz_sites", &GameConfig::bltz_sites},
      {"negsub_sites", &GameConfig::negsub_sites},
      {"vxrange_sites", &GameConfig::vxrange_sites},
      {"depth_sites", &GameConfig::depth_sites},
      {"plane_nx_sites", &GameConfig::plane_nx_sites},
      {"xclip_load_sites", &GameConfig::xclip_load_sites},
      {"nclip_keep_sites", &GameConfig::nclip_keep_sites},
      {"nclip_exact_sites", &GameConfig::nclip_exact_sites},
      {"branch_keep_sites", &GameConfig::branch_keep_sites},
  };
  for (const ListKey& l : kLists)
    hex_list(cull, l.key, std::string("widescreen.cull.") + l.key, c.*l.field);
  keep_sites(cull);
  angle_sites(cull);
  if (cull.contains("aspect_cone")) aspect_cone(toml::find(cull, "aspect_cone"));
  // Shared by both guard keys. Each use is gated by its own get_opt result, so the first width
  // cannot leak into the second.
  int64_t px = 0;
  if (get_opt(cull, "guard_pixels", px)) {
    // Tested while still signed: a written -1 would become 4294967295 after the cast.
    if (!in_range_u(px, 0, 256))
      fail(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", where));
    c.guard_pixels = static_cast<uint32_t>(px);
  }
  if (get_opt(cull, "activation_guard_pixels", px)) {
    if (!in_range_u(px, 0, 256))
      fail(fmt::format("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", where));
    c.activation_guard_pixels = static_cast<uint32_t>(px);
  }
  // A written list replaces the default immediates entirely.
  if (cull.contains("screen_w_imms")) {
    c.screen_w_imms.clear();
    hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms", c.screen_w_imms);
  }
  if (cull.contains("screen_h_imms")) {
    c.screen_h_imms.clear();
    hex_list(cull, "screen_h_imms", "widescreen.cull.screen_h_imms", c.screen_h_imms);
  }
  get_opt(cull, "auto_screen_x", c.auto_screen_x);
  get_opt(cull, "auto_backdrop", c.auto_backdrop);
}

// Each entry replaces one comparison's outcome with a fixed one, so the expected word must be a
// compare and the result must be a value a compare can produce. 'result' is required and has no
// default.
void WsReader::keep_sites(const toml::value& cull) {
  if (!cull.contains("keep")) return;
  SiteSet seen;
  for (const toml::value& e : toml::find(cull, "keep").as_array()) {
    WidescreenCullKeepSite s;
    s.address = hex_key(e, "address", "widescreen.cull.keep.address");
    s.expected = hex_key(e, "expected", "widescreen.cull.keep.expected");
    const int64_t result = toml::find<int64_t>(e, "result");
    const uint32_t op = opcode(s.expected);
    // Register forms need both tests. 0x0043102A has opcode 0 and function 0x2A, so it is an SLT
    // and passes; 0x00431021 also has opcode 0, but its function is 0x21, so it is refused.
    const bool compare =
        op == kOpSlti || op == kOpSltiu ||
        (op == kOpSpecial && (funct(s.expected) == kFunctSlt || funct(s.expected) == kFunctSltu));
    if (!compare)
      fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", where));
    if (result != 0 && result != 1)
      fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", where));
    // The cast follows the range test, so only 0 or 1 is stored.
    s.result = static_cast<uint32_t>(result);
    if (!seen.add(s.address))
      fail(
          fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", where, s.address));
    c.cull_keep_sites.push_back(s);
  }
}

// Accepts only instructions that load a small positive constant, which is what adding an immediate
// to register zero does. 0x24020200 passes with opcode 0x09, rs 0 and immediate 512.
void WsReader::angle_sites(const toml::value& cull) {
  if (!cull.contains("angle")) return;
  SiteSet seen;
  for (const toml::value& e : toml::find(cull, "angle").as_array()) {
    WidescreenAngleSite s;
    s.address = hex_key(e, "address", "widescreen.cull.angle.address");
    s.expected = hex_key(e, "expected", "widescreen.cull.angle.expected");
    const uint32_t op = opcode(s.expected);
    // A source register other than zero would make the result depend on run-time data. The
    // immediate is compared unsigned, so 0x2402FFFF, which loads -1, fails the upper limit as
    // 65535.
    if ((op != kOpAddi && op != kOpAddiu) || rs(s.expected) != 0 || imm(s.expected) < 1 ||
        imm(s.expected) > 1023)
      fail(fmt::format(
          "{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm "
          "in [1, 1023]",
          where));
    // MIPS instructions are four bytes long and start on multiples of four.
    if (s.address % 4 != 0)
      fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", where,
                       s.address));
    if (!seen.add(s.address))
      fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", where, s.address));
    c.cull_angle_sites.push_back(s);
  }
}

// Taking the array by reference fixes its length at three in the type. The values must be quoted
// hex strings, and a missing key throws, so the output is never left at its defaults.
void WsReader::hex_triple(const toml::value& cone, const char* key, uint32_t (&out)[3]) {
  const auto items = toml::find<std::vector<std::string>>(cone, key);
  if (items.size() != 3)
    fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values",
                     where, key));
  for (int i = 0; i < 3; ++i)
    out[i] = parse_hex(items[i], std::string("widescreen.cull.aspect_cone.") + key);
}

// Gives a site its own register or else the cone-wide one passed as def. That default has already
// passed the same 0 to 31 test, so a failure here points at the site's own key.
uint32_t WsReader::site_reg(const toml::value& site, const char* key, uint32_t def) {
  int64_t v = def;
  get_opt(site, key, v);
  if (!in_range_u(v, 0, 31))
    fail(
        fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", where, key));
  return static_cast<uint32_t>(v);
}

// Fills the cone-wide settings, then reads the sites. Most keys are required; only
// hysteresis_pixels and queue_reserve may be absent and then count as 0. Numbers are kept at 64
// bits until they have passed their range tests, so the casts lose nothing.
void WsReader::aspect_cone(const toml::value& cone) {
  WidescreenAspectConeConfig& a = c.aspect_cone;
  const std::string msg = where + ": [widescreen.cull.aspect_cone] ";
  a.forward_addr = hex_key(cone, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
  const int64_t type_off = toml::find<int64_t>(cone, "object_type_offset");
  const int64_t regs[4] = {toml::find<int64_t>(cone, "object_reg"),
                           toml::find<int64_t>(cone, "x_reg"), toml::find<int64_t>(cone, "z_reg"),
                           toml::find<int64_t>(cone, "y_reg")};
  const int64_t hysteresis = lenient_int(cone, "hysteresis_pixels", 0);
  const int64_t reserve = lenient_int(cone, "queue_reserve", 0);
  if (!in_range_u(type_off, 0, 65535)) fail(msg + "object_type_offset must be in [0, 65535]");
  for (int64_t r : regs)
    if (!in_range_u(r, 0, 31)) fail(msg + "register indices must be in [0, 31]");
  if (!in_range_u(hysteresis, 0, 256) || !in_range_u(reserve, 0, 256))
    fail(msg + "hysteresis_pixels and queue_reserve must be in [0, 256]");
  // MIPS halfword accesses need an even address, so 0x800A0001 is refused here; the queue counters
  // get the same test below.
  if (a.forward_addr % 2 != 0) fail(msg + "forward_addr must be halfword-aligned");
  a.object_type_offset = static_cast<uint32_t>(type_off);
  a.object_reg = static_cast<uint32_t>(regs[0]);
  a.x_reg = static_cast<uint32_t>(regs[1]);
  a.z_reg = static_cast<uint32_t>(regs[2]);
  a.y_reg = static_cast<uint32_t>(regs[3]);
  a.hysteresis_pixels = static_cast<uint32_t>(hysteresis);
  a.queue_reserve = static_cast<uint32_t>(reserve);
  hex_triple(cone, "queue_count_addrs", a.queue_count_addrs);
  // Read as 64-bit values and stored only in the loop below, after the full range test.
  const auto caps = toml::find<std::vector<int64_t>>(cone, "queue_capacities");
  if (caps.size() != 3) fail(msg + "queue_capacities must contain exactly three values");
  for (int64_t cap : caps)
    if (cap < 0) fail(msg + "queue_capacities values must be non-negative");
  hex_triple(cone, "queue_type_masks", a.queue_type_masks);
  // Collects the bits claimed by the queues already visited, which makes the overlap test cover
  // every pair. Masks 0x1, 0x6 and 0x4 fail at the third, since 0x4 is already in the collected
  // 0x7.
  uint32_t masks_before = 0;
  for (int i = 0; i < 3; ++i) {
    if (a.queue_count_addrs[i] % 2 != 0)
      fail(msg + "queue_count_addrs values must be halfword-aligned");
    if (caps[i] < 1 || caps[i] > 32767) fail(msg + "queue_capacities values must be in [1, 32767]");
    // At least one slot must remain beyond the reserve in each queue: with a capacity of 16, a
    // reserve of 15 passes and 16 does not.
    if (reserve >= caps[i]) fail(msg + "queue_reserve must be smaller than every queue capacity");
    if (i > 0 && (a.queue_type_masks[i] & masks_before) != 0)
      fail(msg + "queue_type_masks must not overlap");
    masks_before |= a.queue_type_masks[i];
    a.queue_capacities[i] = static_cast<uint32_t>(caps[i]);
  }
  // Has to come last, because sites without registers of their own take the cone-wide ones stored
  // above.
  cone_sites(cone);
}

// A cone table without sites is an error, whether the key is absent or the list is empty. To go
// without cones, the whole aspect_cone table is left out.
void WsReader::cone_sites(const toml::value& cone) {
  if (!cone.contains("sites") || toml::find(cone, "sites").as_array().empty())
    fail(fmt::format("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry",
                     where));
  const WidescreenAspectConeConfig& a = c.aspect_cone;
  SiteSet seen;
  for (const toml::value& e : toml::find(cone, "sites").as_array()) {
    WidescreenAspectConeSite s;
    s.address = hex_key(e, "address", "widescreen.cull.aspect_cone.sites.address");
    s.expected = hex_key(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
    // The shift field must be zero as well, as it is in a properly encoded SLT. SLTU differs in
    // its function bits and is refused further down.
    const bool slt = opcode(s.expected) == kOpSpecial && funct(s.expected) == kFunctSlt &&
                     shamt(s.expected) == 0;
    int64_t cosine_default = 0;  // an SLT carries no threshold of its own
    if (!slt) {
      if (opcode(s.expected) != kOpSlti)
        fail(fmt::format(
            "{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT",
            where));
      // The compare's own immediate serves as the threshold: 0x28420300 gives 768 unless the entry
      // writes another.
      cosine_default = imm(s.expected);
    }
    // A value of the wrong type falls back to the default. For an SLT that default is 0, which the
    // range test refuses, so such a site cannot pass without a proper threshold.
    const int64_t cosine = lenient_int(e, "cosine_threshold", cosine_default);
    if (!in_range_u(cosine, 1, 1023))
      fail(fmt::format(
          "{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] "
          "(and is required for SLT)",
          where));
    s.cosine_threshold = static_cast<uint32_t>(cosine);
    // Each register is settled separately, so a site may override one and inherit the other three.
    s.object_reg = site_reg(e, "object_reg", a.object_reg);
    s.x_reg = site_reg(e, "x_reg", a.x_reg);
    s.z_reg = site_reg(e, "z_reg", a.z_reg);
    s.y_reg = site_reg(e, "y_reg", a.y_reg);
    s.queue_guard = lenient_bool(e, "queue_guard", true);
    if (s.address % 4 != 0)
      fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", where,
                       s.address));
    if (!seen.add(s.address))
      fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", where, s.address));
    c.aspect_cone_sites.push_back(s);
  }
}

// Overrides the background-ring settings key by key. A key left out keeps the default from
// WidescreenBg2dConfig, so a table may name just the sites.
void WsReader::bg2d(const toml::value& t) {
  WidescreenBg2dConfig& b = c.bg2d;
  // Takes any hex value, zero included, because the site fields use 0 as their default.
  auto bg_hex = [&](const char* key, uint32_t& field) {
    if (t.contains(key)) field = hex_key(t, key, std::string("widescreen.bg2d.") + key);
  };
  // For plain integers that must not be zero. The value is held at 64 bits so that both negative
  // numbers and those above 0xFFFFFFFF are caught before the cast.
  auto bg_count = [&](const char* key, uint32_t& field) {
    int64_t v = 0;
    if (!get_opt(t, key, v)) return;
    if (v < 1 || v > 0xFFFFFFFFll)
      fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
    field = static_cast<uint32_t>(v);
  };
  bg_hex("count_site", b.count_site);
  bg_hex("startcol_site", b.startcol_site);
  bg_hex("startx_site", b.startx_site);
  bg_hex("stream_left_site", b.stream_left_site);
  bg_hex("stream_right_site", b.stream_right_site);
  bg_hex("bufbase_site", b.bufbase_site);
  bg_hex("cap_site", b.cap_site);
  bg_hex("layer_base", b.layer_base);
  bg_hex("ring_base", b.ring_base);
  bg_hex("map_size_addr", b.map_size_addr);
  bg_hex("layer_stride_addr", b.layer_stride_addr);
  bg_count("ring_cols", b.ring_cols);
  bg_count("layer_count", b.layer_count);
  bg_count("layer_struct_stride", b.layer_struct_stride);
  bg_count("packet_cap", b.packet_cap);
  // A power of two shares no bit with the number below it: 64 & 63 is 0, but 48 & 47 is 32 and
  // fails. Zero would slip through this test, but bg_count has already refused it.
  if ((b.ring_cols & (b.ring_cols - 1)) != 0)
    fail("widescreen.bg2d.ring_cols must be a power of two");
  bg_hex("init_func", b.init_func);
}

}  // namespace

// Without a [widescreen] table the record keeps its defaults, which include the non-zero
// screen-size immediates and ring geometry. The sub-tables are independent of one another, and
// each may be missing.
void read_widescreen_tables(const toml::value& root, const std::string& where, GameConfig& c) {
  if (!root.contains("widescreen")) return;
  const toml::value& ws = toml::find(root, "widescreen");
  // Only the reader's references are set up here; the results land in c, which the caller already
  // holds.
  WsReader r{where, c};
  r.top(ws);
  if (ws.contains("cull")) r.cull(toml::find(ws, "cull"));
  if (ws.contains("bg2d")) r.bg2d(toml::find(ws, "bg2d"));
  if (ws.contains("backdrop")) {
    const toml::value& bd = toml::find(ws, "backdrop");
    hex_list(bd, "x_sites", "widescreen.backdrop.x_sites", c.backdrop_x_sites);
    hex_list(bd, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs", c.backdrop_unsquash_funcs);
  }
  if (ws.contains("dome"))
    hex_list(toml::find(ws, "dome"), "call_sites", "widescreen.dome.call_sites", c.dome_call_sites);
}

}  // namespace KorvalithV4
