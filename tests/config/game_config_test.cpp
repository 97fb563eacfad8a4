/*
 * Runs load_game_config on generated game.toml files and checks the fields it returns or the error
 * it throws. Input is glued together from fragments such as kGame and kRec; since a TOML key
 * belongs to the last header above it, the order of the pieces decides which table an added key
 * lands in. project() writes the text beside a .git entry and returns the file's path, which
 * error_of or a direct load then reads. Some inputs hold two faults at once, which fixes the order
 * of the loader's checks. Other tests cover the EXE header fallback, symbolic links and very long
 * lines.
 */
#include "config/game_config.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "test_util.h"

namespace fs = std::filesystem;
using namespace KorvalithV4;
using config_test::fresh_dir;
using config_test::write_text;

namespace {

// All four values that could come from the EXE header are given, so a text built on this loads
// without a game.exe on disk. It takes seven lines, and kRec two more, which the line numbers
// expected in the long-line test count on.
const std::string kGame =
    "[game]\nname = \"T\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n";
// Leaves [recompiler] as the open table, so text such as "discovery = ..." can follow it directly.
// Keys for another table need their own header first.
const std::string kRec = "[recompiler]\nseeds = \"seeds.txt\"\n";
// A cone block that lacks only its sites, of which at least one is required. The masks 1, 2 and 4
// share no bit; a third mask of 3 would overlap the first two, since 3 = 1 | 2. The cone table
// stays open at the end, so extra keys can be appended until kConeSite starts a new table.
const std::string kCone =
    "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 4\n"
    "object_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n"
    "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
    "queue_capacities = [10, 10, 10]\nqueue_type_masks = [\"1\", \"2\", \"4\"]\n";
// 0x28820100 is the MIPS word for SLTI $2, $4, 0x100. No cosine_threshold is given, because the
// loader takes it from the low 16 bits, here 0x100 = 256, which lies in the allowed 1 to 1023.
const std::string kConeSite =
    "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"28820100\"\n";

// A project folder holding game.toml with `text`.
fs::path project(const std::string& text) {
  const fs::path d = fresh_dir("project");
  write_text(d / ".git", "");
  write_text(d / "game.toml", text);
  return d / "game.toml";
}

// The "(no error)" text matches none of the expected messages, so a load that succeeds where it
// should not fails the comparison. Only std::exception is caught; anything else thrown would end
// the test as an unexpected exception.
std::string error_of(const fs::path& p) {
  try {
    load_game_config(p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Replaces every "{P}" by the file's path.
std::string with_path(std::string msg, const std::string& path) {
  // The search restarts at the front after each replacement, so path must not contain "{P}" itself
  // or the loop would not end. The 3 is the length of the marker.
  for (size_t at; (at = msg.find("{P}")) != std::string::npos;) msg.replace(at, 3, path);
  return msg;
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  // Lowest byte first: 0x80010010 is stored as 10 00 01 80. The caller has to keep off + 3 inside
  // the buffer.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Many rows use a value just past a limit: 401 for a scale that ends at 400, 257 for a reserve
// that ends at 256, 4294967296 for a 32-bit count. Rows with two faults fix the order of the
// checks. A patch with an empty id and a misaligned address is refused for the id, while one with
// a repeated id and a misaligned address is refused for the alignment. In the cone table a
// register of 32 is reported before an odd forward_addr, and so is a queue_reserve of 257.
TEST(GameConfigErrors, EachFaultGivesItsMessage) {
  // Here message is the whole text of the error, with {P} wherever the loader gives the file's
  // full path. Values that the loader lower-cases first show up that way in the message:
  // "Horizontal" becomes 'horizontal' and "Analog" becomes 'analog', while the renderer "OpenGL"
  // is refused and quoted as written.
  struct Row { std::string text; std::string message; };
  const std::string cull = "[widescreen.cull]\n";
  // The expected fields are MIPS instruction words, and their bits decide the outcome. 24020001 is
  // ADDIU, so it is refused where LUI (3C010140) or a comparison is wanted. 0082106A passes as
  // SLT: opcode 0 and function 0x2A count, and the shift field of 1 does not. For the angle table
  // 248203FF fails because its source register is $4 and not zero, and 24020000 because the
  // immediate is 0. 28820400 is SLTI with 0x400 = 1024, one above the highest threshold.
  const Row rows[] = {
      // [game]
      {kRec, "{P}: missing [game] (or [program]) block"},
      {"[game]\nname = \"T\"\n" + kRec, "{P}: [game] missing 'exe' or 'rom' field"},
      {"[game]\nname = \"T\"\nexe = \"none.exe\"\ntext_size = \"1000\"\n" + kRec,
       "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
      {"[game]\nname = \"T\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n" + kRec,
       "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
      {"[program]\nname = \"T\"\nexe = \"e\"\nload_address = \"zz\"\n" + kRec,
       "config field 'game.load_address': expected hex string, got 'zz' (stoul)"},
      // [netplay]
      {kGame + "[netplay]\nlocal_viewport = \"Horizontal\"\n" + kRec,
       "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
      {kGame + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n" + kRec,
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"},
      {kGame + "[netplay]\nlocal_viewport_aspect = \"ADAPTIVE\"\n" + kRec,
       "[netplay] local_viewport_aspect requires local_viewport"},
      // The netplay fault comes before the missing [recompiler].
      {kGame + "[netplay]\nlocal_viewport = \"x\"\n",
       "[netplay] local_viewport must be \"vertical_split\", got 'x'"},
      // [recompiler]
      {kGame, "{P}: missing [recompiler] block"},
      {kGame + "[recompiler]\nout_dir = \"o\"\n", "{P}: [recompiler] missing 'seeds' field"},
      {kGame + kRec + "discovery = \"Reachable\"\n",
       "{P}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
      {kGame + kRec + "[[recompiler.patch]]\nid = \"\"\naddress = \"80010002\"\nexpected = \"0\"\n"
                      "replacement = \"0\"\n",
       "recompiler.patch.id must not be empty"},
      {kGame + kRec + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\n"
                      "replacement = \"0\"\n[[recompiler.patch]]\nid = \"a\"\naddress = \"80010002\"\n"
                      "expected = \"0\"\nreplacement = \"0\"\n",
       "{P}: recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {kGame + kRec + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\n"
                      "replacement = \"0\"\n[[recompiler.patch]]\nid = \"a\"\naddress = \"80010004\"\n"
                      "expected = \"0\"\nreplacement = \"0\"\n",
       "{P}: duplicate [[recompiler.patch]] id 'a'"},
      {kGame + kRec + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"0\"\n"
                      "replacement = \"0\"\n[[recompiler.patch]]\nid = \"b\"\naddress = \"00012340\"\n"
                      "expected = \"0\"\nreplacement = \"0\"\n",
       "{P}: duplicate [[recompiler.patch]] physical address 0x00012340 (KUSEG/KSEG aliases are one "
       "site)"},
      // [load_accel.vsync_query]
      {kGame + kRec + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\n"
                      "gpustat_ptr_addr = \"3\"\n",
       "{P}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
       "timer1_cache_addr must be set together"},
      // [widescreen]
      {kGame + kRec + "[widescreen]\nsprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"0\"\n",
       "{P}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {kGame + kRec + "[widescreen]\ngameplay_state_addr = \"80010000\"\n",
       "{P}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {kGame + kRec + "[widescreen]\ngameplay_state_addr = \"80010000\"\ngameplay_state_values = []\n",
       "{P}: [widescreen] gameplay_state_values must not be empty"},
      {kGame + kRec + "[widescreen]\nnw_left_hud_packet_lo = \"10\"\n",
       "{P}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {kGame + kRec + "[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"\n",
       "{P}: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {kGame + kRec + "[widescreen]\nnw_textured_edge_scale = 99\n",
       "{P}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {kGame + kRec + "[widescreen]\nnw_textured_edge_scale = 401\n",
       "{P}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {kGame + kRec + "[[widescreen.signed_x_bound]]\naddress = \"80010001\"\nexpected = \"24020001\"\n",
       "{P}: [[widescreen.signed_x_bound]] expected must be LUI"},
      {kGame + kRec + "[[widescreen.signed_x_bound]]\naddress = \"80010001\"\nexpected = \"3C010140\"\n"
                      "[[widescreen.signed_x_bound]]\naddress = \"A0010001\"\nexpected = \"3C010140\"\n",
       "{P}: duplicate [[widescreen.signed_x_bound]] address 0xA0010001"},
      {kGame + kRec + "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"24020001\"\nresult = 1\n",
       "{P}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {kGame + kRec + "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0082106A\"\nresult = 2\n",
       "{P}: [[widescreen.cull.keep]] result must be 0 or 1"},
      {kGame + kRec + "[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"248203FF\"\n",
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {kGame + kRec + "[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"24020000\"\n",
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {kGame + kRec + "[[widescreen.cull.angle]]\naddress = \"80010002\"\nexpected = \"240203FF\"\n",
       "{P}: cull-angle address 0x80010002 is not instruction-aligned"},
      {kGame + kRec + "[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"20020010\"\n"
                      "[[widescreen.cull.angle]]\naddress = \"00010000\"\nexpected = \"240203FF\"\n",
       "{P}: duplicate cull-angle address 0x00010000"},
      {kGame + kRec + "[widescreen]\n" + kCone + "object_type_offset_x = 1\n",
       "{P}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"},
      {kGame + kRec + "[widescreen]\n" + kCone + "sites = []\n",
       "{P}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100001\"\nobject_type_offset = 4\n"
                      "object_reg = 32\nx_reg = 5\nz_reg = 6\ny_reg = 7\n",
       "{P}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100001\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\nqueue_reserve = 257\n",
       "{P}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100001\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\n",
       "{P}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\n"
                      "queue_count_addrs = [\"80100010\", \"80100012\"]\n",
       "{P}: [widescreen.cull.aspect_cone] queue_count_addrs must contain exactly three values"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\n"
                      "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
                      "queue_capacities = [10, -1, 10]\n",
       "{P}: [widescreen.cull.aspect_cone] queue_capacities values must be non-negative"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\nqueue_reserve = 10\n"
                      "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
                      "queue_capacities = [20, 10, 30]\nqueue_type_masks = [\"1\", \"2\", \"4\"]\n",
       "{P}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\n"
                      "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
                      "queue_capacities = [10, 0, 10]\nqueue_type_masks = [\"1\", \"2\", \"4\"]\n",
       "{P}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"},
      {kGame + kRec + "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 4\n"
                      "object_reg = 1\nx_reg = 5\nz_reg = 6\ny_reg = 7\n"
                      "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
                      "queue_capacities = [10, 10, 10]\nqueue_type_masks = [\"1\", \"2\", \"3\"]\n",
       "{P}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap"},
      {kGame + kRec + "[widescreen]\n" + kCone +
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"24020001\"\n",
       "{P}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {kGame + kRec + "[widescreen]\n" + kCone +
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"0082102A\"\n"
           "cosine_threshold = \"300\"\n",
       "{P}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is "
       "required for SLT)"},
      {kGame + kRec + "[widescreen]\n" + kCone +
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"28820400\"\n",
       "{P}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is "
       "required for SLT)"},
      {kGame + kRec + "[widescreen]\n" + kCone +
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"28820100\"\n"
           "y_reg = 40\n",
       "{P}: [[widescreen.cull.aspect_cone.sites]] y_reg must be in [0, 31]"},
      {kGame + kRec + "[widescreen]\n" + kCone + kConeSite +
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"A0020000\"\nexpected = \"28820100\"\n",
       "{P}: duplicate aspect-cone address 0xA0020000"},
      {kGame + kRec + "[widescreen]\n" + kCone +
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020002\"\nexpected = \"28820100\"\n",
       "{P}: aspect-cone address 0x80020002 is not instruction-aligned"},
      {kGame + kRec + "[widescreen.cull]\nguard_pixels = 257\n",
       "{P}: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {kGame + kRec + "[widescreen.cull]\nactivation_guard_pixels = -1\n",
       "{P}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
      {kGame + kRec + "[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
      {kGame + kRec + "[widescreen.bg2d]\nring_cols = 0\n",
       "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {kGame + kRec + "[widescreen.bg2d]\npacket_cap = 4294967296\n",
       "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      // The widescreen fault wins over a run-time one: the run-time block is last.
      {kGame + kRec + "[runtime]\ndebug_port = -1\n[widescreen.cull]\nguard_pixels = 300\n",
       "{P}: [widescreen.cull] guard_pixels must be in [0, 256]"},
      // The run-time block.
      {kGame + kRec + "[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"},
      {kGame + kRec + "[runtime]\ncontroller = \"Analog\"\n",
       "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {kGame + kRec + "[runtime]\ninstant_max_per_frame = 0\n",
       "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {kGame + kRec + "[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {kGame + kRec + "[runtime]\nwarm_cd_routes = 3\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {kGame + kRec + "[runtime]\nwarm_cd_routes = [1]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
      {kGame + kRec + "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [2]\n[[runtime.warm_cd_routes]]\n"
                      "arm_lba = 2\nlbas = [3]\n[[runtime.warm_cd_routes]]\narm_lba = 3\n",
       "[[runtime.warm_cd_routes]] entry 2 arm_lba and lbas are required"},
      {kGame + kRec + "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200, 1]\n"
                      "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200]\n",
       "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 100 / first LBA 200"},
      {kGame + kRec + "[runtime.warm_cd_route]\narm_lba = -1\nlbas = [1]\n",
       "[runtime.warm_cd_route] arm_lba out of range: -1"},
      {kGame + kRec + "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []\n",
       "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {kGame + kRec + "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [2147483648]\n",
       "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
      {kGame + kRec + "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 4097\n",
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
      {kGame + kRec + "[runtime]\noverlay_capture_persist_dir = \"/abs\"\n",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {kGame + kRec + "[runtime]\noverlay_capture_persist_dir = \"\\\\srv\"\n",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {kGame + kRec + "[runtime]\noverlay_capture_persist_dir = \"C:x\"\n",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {kGame + kRec + "[runtime]\noverlay_capture_persist_dir = \"a/../b\"\n",
       "runtime.overlay_capture_persist_dir must stay inside the project"},
      {kGame + kRec + "[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"\n",
       "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
      {kGame + kRec + "[runtime]\noverlay_region_floor = 0x200000\n",
       "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix "
       "allowed): 0x00200000"},
      {kGame + kRec + "[runtime]\noverlay_region_floor = -1\n",
       "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix "
       "allowed): -1"},
      {kGame + kRec + "[runtime]\noverlay_region_floor = \"qq\"\n",
       "config field 'runtime.overlay_region_floor': expected hex string, got 'qq' (stoul)"},
      {kGame + kRec + "[vorelle_timing]\nextra_early = 61\n", "[vorelle_timing] extra_early out of range (0..60): 61"},
      {kGame + kRec + "[video]\nsupersampling = 5\n", "[video] supersampling out of range (1..4): 5"},
      {kGame + kRec + "[video]\nwindow_width = 639\n", "[video] window_width out of range (640..7680): 639"},
      {kGame + kRec + "[video]\nrenderer = \"OpenGL\"\n",
       "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
      {kGame + kRec + "[video]\ntexture_filtering = \"x\"\n",
       "[video] texture_filtering must be \"nearest\" or \"bilinear\": x"},
      {kGame + kRec + "[video]\nfmv_filter = \"x\"\n",
       "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": x"},
      {kGame + kRec + "[video]\ncrt_filter = \"x\"\n",
       "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": x"},
      {kGame + kRec + "[video]\nvsync = \"maybe\"\n",
       "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": maybe"},
      {kGame + kRec + "[video]\nframe_interpolation_fps = 60\n",
       "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {kGame + kRec + "[video]\nfmv_skip_no_xa_hold = 3601\n",
       "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {kGame + kRec + "[video]\naspect_ratio = \"5:4\"\n",
       "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. "
       "\"4:3\", \"16:9\"): 5:4"},
      {kGame + kRec + "[audio]\nbuffer_ms = 29\n", "[audio] buffer_ms out of range (30..500): 29"},
      {kGame + kRec + "[controller]\ndefault_mode = \"hybrid\"\n",
       "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
       "game.toml value. Use \"analog\" or \"digital\" here."},
      {kGame + kRec + "[controller]\ndeadzone = 32768\n", "[controller] deadzone out of range (0..32767): 32768"},
      {kGame + kRec + "[controller]\nmultitap_port = 3\n", "[controller] multitap_port must be 1 or 2, got 3"},
      {kGame + kRec + "[controller]\nanti_deadzone = -2\n",
       "[controller] anti_deadzone out of range (0..32767): -2"},
  };
  // Addresses that differ only in the segment bits count as duplicates in these rows: A0010001 and
  // 80010001 both come to 0x00010001 under the mask 0x1FFFFFFF, and the message shows the later
  // one as written. Route rows count entries from 0, so the third route is entry 2. Two routes
  // clash when arm and first LBA agree, even if the rest differs, as with [200, 1] and [200].
  for (const Row& r : rows) {
    const fs::path p = project(r.text);
    EXPECT_EQ(error_of(p), with_path(r.message, p.string())) << r.text;
  }
}

TEST(GameConfigErrors, FileAndSyntaxAndTomlTypes) {
  const fs::path p = project("[game\n");
  // rfind with position 0 can match only at the start, so this is a starts-with test; what follows
  // is the parser's own description.
  EXPECT_EQ(error_of(p).rfind("TOML syntax error in " + p.string() + ": ", 0), 0u);
  const fs::path none = p.parent_path() / "none.toml";
  EXPECT_EQ(error_of(none), "game config not found: " + none.string());
  // Missing required keys and wrong types are toml11's own errors.
  for (const std::string& text :
       {std::string("[game]\nexe = \"e\"\n") + kRec, kGame + kRec + "[video]\nscanline_strength = 1\n",
        kGame + "[recompiler]\nseeds = 3\n", "video = 3\n" + kGame + kRec,
        kGame + kRec + "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0082102A\"\n"}) {
    // In order: no name, an integer where a floating-point value is needed, an integer for seeds,
    // a number in place of the [video] table, and a keep entry without result. "video = 3" stands
    // before kGame because after a header it would be a key of that table.
    EXPECT_NE(error_of(project(text)), "(no error)") << text;
  }
}

// The input holds competing keys. [game] wins over [program], so the name is "T" and not "other",
// and exe wins over rom, so ignored.bin is not used. Capital letters in the viewport settings,
// disc_sha1 and required_disc_fps show that these are lower-cased.
TEST(GameConfig, ReadsGameNetplayRecompilerAndDefaults) {
  const fs::path p = project(
      "[game]\nname = \"T\"\nid = \"QZTV_418.07\"\nplayers = 2\nexe = \"bin/QZTV_418.07\"\n"
      "rom = \"ignored.bin\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
      "text_size = \"1000\"\nstack_base = \"0\"\ndiscs = []\ndisc = \"d.cue\"\ndisc_crc = \"0\"\n"
      "disc_sha1 = \"ABCdef\"\n[program]\nname = \"other\"\n"
      "[netplay]\nlocal_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"ADAPTIVE\"\n"
      "required_disc_fps = [\"AB\"]\nrequired_leadout_lba = 5\n"
      "[recompiler]\nseeds = \"s.txt\"\nhot_funcs = [\"80010000\"]\nload_charge_batch = true\n"
      "[[recompiler.patch]]\nid = \"p\"\naddress = \"80012340\"\nexpected = \"1\"\nreplacement = \"2\"\n"
      "[load_accel.vsync_query]\nevent_horizon_sites = [\"1\"]\n"
      "[data_shards]\nfuncs = [\"80020000\", \"80020000\"]\n");
  const GameConfig c = load_game_config(p);
  const fs::path root = p.parent_path();
  EXPECT_EQ(c.project_root, root);
  EXPECT_EQ(c.name, "T");
  EXPECT_EQ(c.players, 2);
  EXPECT_EQ(c.exe, root / "bin/QZTV_418.07");
  EXPECT_EQ(c.stack_base, 0u);  // written as zero: kept
  // discs is present but empty, and that settles it: the single disc key "d.cue" is not added to
  // the list.
  EXPECT_TRUE(c.discs.empty());
  // The flag records that the key is there, since a written value of 0 would otherwise look like
  // an absent one.
  EXPECT_TRUE(c.has_disc_crc);
  EXPECT_EQ(c.disc_sha1, "abcdef");
  EXPECT_EQ(c.local_viewport, "vertical_split");
  EXPECT_EQ(c.local_viewport_aspect, "adaptive");
  EXPECT_EQ(c.required_disc_fps, std::vector<std::string>{"ab"});
  EXPECT_TRUE(c.netplay.has_required_leadout_lba);
  EXPECT_EQ(c.seeds, root / "s.txt");
  EXPECT_EQ(c.out_dir, root / "generated");
  // The dot is part of the name here: cutting off an extension would leave "QZTV_418".
  EXPECT_EQ(c.out_stem, "QZTV_418.07");
  EXPECT_EQ(c.discovery, "whole-image");
  // load_charge_batch = true applies the setting to the functions in hot_funcs, so this list
  // repeats the one address given there.
  EXPECT_EQ(c.load_charge_batch_funcs, std::vector<uint32_t>{0x80010000});
  ASSERT_EQ(c.patches.size(), 1u);
  EXPECT_EQ(c.patches[0].address, 0x80012340u);
  EXPECT_TRUE(c.event_horizon_sites.empty());  // read only with all five addresses
  EXPECT_EQ(c.data_shard_funcs.size(), 2u);

  // Without [widescreen] the machinery's defaults hold.
  EXPECT_TRUE(c.native_wide);
  EXPECT_TRUE(c.offer);
  // 0x140 and 0x141 are 320 and 321, and the heights below are 224 and 241. They apply when the
  // key is absent; an empty list in the file replaces them, as WidescreenTables shows.
  EXPECT_EQ(c.screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
  EXPECT_EQ(c.screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
  EXPECT_EQ(c.bg2d.layer_base, 0x800971F8u);
  EXPECT_EQ(c.bg2d.packet_cap, 1000u);
  EXPECT_TRUE(c.bias_sites.empty());
  // Nor any run-time table: its defaults.
  EXPECT_EQ(c.runtime.language, "en");
  EXPECT_EQ(c.runtime.buffer_ms, 180u);
  EXPECT_EQ(c.runtime.fmv_skip_no_xa_hold, 4u);
  EXPECT_TRUE(c.runtime.openbios);
  EXPECT_EQ(c.runtime.vorelle_timing_mode, "stock");
}

TEST(GameConfig, AddressesFallBackToTheExeHeader) {
  const fs::path p = project("[game]\nname = \"T\"\nexe = \"game.exe\"\n" + kRec);
  // 2048 bytes of header followed by 0x1801 bytes of program text, one more than 0x1800, so that
  // the size has to be rounded.
  std::vector<uint8_t> exe(2048 + 0x1801, 0);
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put32(exe, 0x10, 0x80010010);
  put32(exe, 0x18, 0x00010000);  // physical form, normalised
  put32(exe, 0x1C, 0x1801);
  // Built from iterators so that the zero bytes stay in; a conversion from a char pointer would
  // end at the first zero, right after the signature.
  write_text(p.parent_path() / "game.exe", std::string(exe.begin(), exe.end()));
  GameConfig c = load_game_config(p);
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010010u);
  // 0x1801 is rounded up to the next multiple of 2048 (0x800): three blocks are 0x1800, so four
  // are needed, which is 0x2000.
  EXPECT_EQ(c.text_size, 0x2000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);  // the header's word is 0

  // A key overrides the header; without a header entry_pc follows load_address.
  write_text(p, "[game]\nname = \"T\"\nexe = \"none.exe\"\nload_address = \"80020000\"\n"
                "text_size = \"2000\"\n" + kRec);
  // none.exe does not exist, and that is no error by itself as long as load_address and text_size
  // are given; the other two values have defaults.
  c = load_game_config(p);
  EXPECT_EQ(c.entry_pc, 0x80020000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
  // All four given: the executable is never needed, so never opened. The
  // watch sees every open of the file (the control below proves it).
  write_text(p.parent_path() / "game.exe", std::string(exe.begin(), exe.end()));
  // Without IN_NONBLOCK the first read below would wait for an event, and that case expects none
  // to arrive.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added only after game.exe has been written, because writing opens the file too and would leave
  // an event in the queue.
  ASSERT_GE(::inotify_add_watch(watch, (p.parent_path() / "game.exe").c_str(), IN_OPEN), 0);
  char events[4096];
  write_text(p, kGame + kRec);
  EXPECT_EQ(load_game_config(p).text_size, 0x1000u);
  // With nothing queued the non-blocking read returns -1. The load has to come first, as in the
  // line above, or the check would prove nothing.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the executable was opened";
  write_text(p, "[game]\nname = \"T\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
                "entry_pc = \"80010000\"\ntext_size = \"1000\"\n" + kRec);
  load_game_config(p);
  EXPECT_GT(::read(watch, events, sizeof events), 0) << "one key missing: the header is read";
  ::close(watch);
}

// The keep and angle entries share the address 80010000 and still load, so duplicates are looked
// for within one table. hysteresis_pixels comes straight after kCone so that it belongs to the
// cone table, and queue_guard comes after kConeSite so that it belongs to the first site. Moving
// either would change what is tested.
TEST(GameConfig, WidescreenTables) {
  const fs::path p = project(
      kGame + kRec +
      "[widescreen]\nsprite_tag_funcs = [\"80030000\"]\nsprite_anchor_addr = \"80040000\"\n"
      "native_wide = false\nnw_textured_edge_scale = 400\n"
      "[[widescreen.signed_x_bound]]\naddress = \"80010001\"\nexpected = \"3C010140\"\n"
      "[widescreen.cull]\nbias_sites = [\"2\", \"1\", \"1\"]\nscreen_w_imms = []\n" +
      "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0082106A\"\nresult = 1\n"
      "[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"240203FF\"\n" + kCone +
      "hysteresis_pixels = \"x\"\n" + kConeSite + "queue_guard = 3\n"
      "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020004\"\nexpected = \"0082102A\"\n"
      "cosine_threshold = 900\nx_reg = 9\n"
      "[widescreen.bg2d]\nring_cols = 128\nring_base = \"80000000\"\n"
      "[widescreen.dome]\ncall_sites = [\"80050000\"]\n");
  const GameConfig c = load_game_config(p);
  EXPECT_FALSE(c.native_wide);
  EXPECT_EQ(c.nw_textured_edge_scale, 400);
  EXPECT_EQ(c.bias_sites, (std::vector<uint32_t>{2, 1, 1}));  // kept as written
  EXPECT_TRUE(c.screen_w_imms.empty());                       // the default does not come back
  EXPECT_EQ(c.screen_h_imms.size(), 2u);
  ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
  EXPECT_EQ(c.aspect_cone.hysteresis_pixels, 0u);  // lenient: wrong type is absent
  EXPECT_EQ(c.aspect_cone_sites[0].cosine_threshold, 0x100u);
  EXPECT_TRUE(c.aspect_cone_sites[0].queue_guard);  // lenient bool
  EXPECT_EQ(c.aspect_cone_sites[0].x_reg, 5u);      // the table's register
  // A register in the site entry beats the one in the cone table, which is 5.
  EXPECT_EQ(c.aspect_cone_sites[1].x_reg, 9u);
  EXPECT_EQ(c.aspect_cone.queue_type_masks[2], 4u);
  EXPECT_EQ(c.bg2d.ring_cols, 128u);
  EXPECT_EQ(c.bg2d.ring_base, 0x80000000u);
  EXPECT_EQ(c.bg2d.layer_base, 0x800971F8u);
  EXPECT_EQ(c.dome_call_sites.size(), 1u);
}

TEST(RuntimeBlock, ValuesAndWarmRoutes) {
  // The deprecated single table comes first, then the array. Each piece starts a new table, so the
  // text can only be inserted once the plain [runtime] keys are done.
  std::string routes = "[runtime.warm_cd_route]\narm_lba = 5\nlbas = [6]\n";
  // Arms 100 to 115 differ, so the shared first LBA of 200 does not make two routes duplicates.
  for (int i = 0; i < 16; ++i)
    routes += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(100 + i) + "\nlbas = [200]\n";
  // Several values sit at the edge of what is allowed: 65535 is the highest port, 32:9 the widest
  // ratio, and "..x" begins like a parent folder but is an ordinary name.
  const fs::path p = project(
      kGame + kRec +
      "[localization]\nlanguage = \"fr\"\ndefault = \"it\"\nlanguages = [{code = \"en\"}, {label = "
      "\"x\"}, {code = \"\"}, {code = \"jp\", label = \"Japanese\"}]\n"
      "[runtime]\ncontroller = \"DualShock\"\ndebug_port = 65535\n"
      "overlay_capture_persist_dir = \"..x/./y\"\noverlay_region_floor = \"0x80010000\"\n"
      "overlay_native_block = [\"1\", \"2\"]\n" + routes +
      "[vorelle_timing]\nmode = \"Medium\"\n[video]\nvsync = \"vsync\"\nscanline_strength = -0.25\n"
      "frame_interpolation_fps = 144\naspect_ratio = \"32:9\"\n"
      "[controller]\np1_analog = false\np1_mode = \"Analog\"\ndefault_mode = \"joystick\"\n"
      "p1_device = \"\"\n");
  // Capturing has to start before the load and be read right after it; the full comparison also
  // shows that nothing else is printed.
  testing::internal::CaptureStderr();
  const RuntimeConfig r = load_game_config(p).runtime;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "korvalith: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
  // The default key takes precedence over language, which says "fr".
  EXPECT_EQ(r.language, "it");
  // Entries without a code or with an empty one are dropped, so two of the four remain. A missing
  // label falls back to the code, as "en" shows.
  ASSERT_EQ(r.languages.size(), 2u);
  EXPECT_EQ(r.languages[0].label, "en");
  EXPECT_EQ(r.languages[1].label, "Japanese");
  EXPECT_EQ(r.controller, "dualshock");
  EXPECT_EQ(r.debug_port, 65535);
  EXPECT_EQ(r.overlay_capture_persist_dir, "..x/./y");
  EXPECT_EQ(r.overlay_region_floor, 0x80010000u);
  // The limit of 16 counts the array alone, so the single route may bring the total to 17.
  EXPECT_EQ(r.warm_cd_routes.size(), 17u);  // the deprecated one plus sixteen
  EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32u);
  EXPECT_TRUE(r.has_vorelle_timing);
  EXPECT_EQ(r.vorelle_timing_mode, "medium");
  EXPECT_EQ(r.vsync, 1);
  // -0.25 is raised to the lower bound instead of being refused, unlike window_width, which throws
  // when it is out of range.
  EXPECT_EQ(r.scanline_strength, 0.0);
  EXPECT_EQ(r.aspect_num, 32);
  // p1_mode decides over p1_analog = false; 1 stands for analog.
  EXPECT_EQ(r.p1_mode, 1);
  // No p2_mode key is given, so default_mode applies, and "joystick" means the same as "analog".
  EXPECT_EQ(r.p2_mode, 1);
  EXPECT_TRUE(r.has_pad_modes);
  EXPECT_FALSE(r.has_p1_device);

  // Seventeen array entries are refused.
  routes.clear();
  // Seventeen different arms, so the count is the only thing wrong with this list.
  for (int i = 0; i < 17; ++i)
    routes += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(i) + "\nlbas = [1]\n";
  EXPECT_EQ(error_of(project(kGame + kRec + routes)), "[[runtime.warm_cd_routes]] must contain 1..16 routes");
}

// The same file is loaded twice, and only the disk changes between the loads. That shows the check
// follows links on the real file system and does not stop at the text, which has no ".." in it.
TEST(RuntimeBlock, PersistDirMustNotLeaveTheProjectThroughALink) {
  const fs::path p = project(kGame + kRec + "[runtime]\noverlay_capture_persist_dir = \"caps/run\"\n");
  const fs::path root = p.parent_path();
  // Neither caps nor run exists yet, and the setting is still accepted.
  EXPECT_EQ(load_game_config(p).runtime.overlay_capture_persist_dir, "caps/run");
  fs::create_directories(root.parent_path() / "outside");
  // This call throws if caps already exists, so it also relies on the first load not creating the
  // folder. The link is the first part of the path and "run" is missing behind it, so the part
  // that exists has to be resolved on its own.
  fs::create_directory_symlink(root.parent_path() / "outside", root / "caps");
  EXPECT_EQ(error_of(p), "runtime.overlay_capture_persist_dir must stay inside the project");
}

namespace {

// `n` hot function addresses, joined by `sep`, and their values.
std::string hot_list(size_t n, const std::string& sep, std::vector<uint32_t>* values = nullptr) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = 0x80010000u + 0x40u * uint32_t(i);
    out += (i ? sep : "") + fmt::format("\"0x{:08X}\"", a);
    if (values) values->push_back(a);
  }
  return out;
}

}  // namespace

// Generators write the hot functions on one line: the file is read, to the
// same list as one address a line.
TEST(GameConfig, HotFuncsOnOneLineAreReadAsOneALine) {
  // An entry with its separator takes 14 characters, so the single line is about 25,000 characters
  // long for 1800 entries and 280,000 for 20,000.
  for (const size_t n : {1800u, 20000u}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> want;
    const std::string one_line = kGame + kRec + "hot_funcs = [" + hot_list(n, ", ", &want) + "]\n";
    const std::string one_a_line = kGame + kRec + "hot_funcs = [\n" + hot_list(n, ",\n") + "\n]\n";
    EXPECT_EQ(load_game_config(project(one_line)).hot_funcs, want);
    EXPECT_EQ(load_game_config(project(one_a_line)).hot_funcs, want);
  }
}

// A fault on the long line, or after it, is reported at its own line of the
// file; a file too costly to read says so, by name, and is not called a
// syntax error.
TEST(GameConfigErrors, FaultsOnAndAfterALongLineNameTheirLine) {
  const std::string head = kGame + kRec;  // the hot_funcs line is line 10
  const std::string list = hot_list(1800, ", ");
  struct Row {
    const char* what;
    std::string text;
    std::string message;  // the start of the message
    std::string line;     // the line it shows
  };
  const Row rows[] = {
      {"a missing comma", head + "hot_funcs = [" + list + " \"0x1\"]\n", "TOML syntax error in {P}: ",
       "\n 10 | hot_funcs = [\"0x80010000\", "},
      {"a bad line after it", head + "hot_funcs = [" + list + "]\nstrict = = 1\n",
       "TOML syntax error in {P}: ", "\n 11 | strict = = 1\n"},
      {"an integer among the addresses", head + "hot_funcs = [" + list + ", 7]\n",
       "[error] toml::value::as_string(): bad_cast to string\n --> {P}\n",
       "\n 10 | hot_funcs = [\"0x80010000\", "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path p = project(r.text);
    const std::string got = error_of(p);
    // The failure output is cut to 300 characters, as a message may quote the whole long line.
    EXPECT_EQ(got.rfind(with_path(r.message, p.string()), 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find(r.line), std::string::npos) << got.substr(0, 300);
  }
  // Length alone is not what gets this refused: the plain array of 20,000 entries above is longer
  // and is read. Here 2000 entries sit in an array inside an inline table, followed by a comment
  // of 100,000 characters on the same line.
  const std::string costly =
      head + "x = {a = [" + hot_list(2000, ", ") + "]} #" + std::string(100000, 'x') + "\n";
  const fs::path p = project(costly);
  EXPECT_EQ(error_of(p).rfind(p.string() + ": too large to read: ", 0), 0u) << error_of(p).substr(0, 300);
}
