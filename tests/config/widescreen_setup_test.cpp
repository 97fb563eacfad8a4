// game.toml's widescreen group reaches the widescreen machinery in the
// start-up's order and with its values. This executable records the setter
// calls in place of the machinery, which is not built yet: these strong
// definitions win over its placeholders. When the machinery lands they
// clash with it at link time and go; the test then reads its state.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config/seams_ws.h"
#include "geometry/gte_widescreen.h"

namespace {

std::vector<std::string> s_calls;

void note(const char* name, std::initializer_list<long long> values) {
  std::string s = name;
  for (long long v : values) s += " " + std::to_string(v);
  s_calls.push_back(s);
}

std::string list(const uint32_t* p, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(p[i]);
  return s + "]";
}

void note_lists(const char* name, std::initializer_list<std::pair<const uint32_t*, int>> lists) {
  std::string s = name;
  for (const auto& l : lists) s += " " + list(l.first, l.second);
  s_calls.push_back(s);
}

}  // namespace

void gpu_ws_set_auto_ui_squash(int on) { note("auto_ui_squash", {on}); }
void gpu_ws_set_full_2d(int on) { note("full_2d", {on}); }
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap) {
  note("bg2d", {layer_base, ring_base, map_size_addr, layer_stride_addr, ring_cols, layer_count,
                layer_struct_stride, packet_cap});
}
void gpu_ws_set_gte_game_mode(int on) { note("gte_game_mode", {on}); }
void gpu_ws_set_precise_nclip(int on) { note("precise_nclip", {on}); }
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count) {
  s_calls.push_back("gameplay_state_gate " + std::to_string(addr) + " " + list(values, count));
}
void gpu_ws_set_nw_hud_corners(int on) { note("nw_hud_corners", {on}); }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) { note("nw_left_hud", {lo, hi}); }
void gpu_ws_set_nw_backdrop(int on) { note("nw_backdrop", {on}); }
void gpu_ws_set_nw_flat_backdrop(int on) { note("nw_flat_backdrop", {on}); }
void gpu_ws_set_nw_phase_backdrop(int on) { note("nw_phase_backdrop", {on}); }
void gpu_ws_set_nw_textured_edges(int on, int scale) { note("nw_textured_edges", {on, scale}); }
void gpu_ws_set_signed_x_bound_sites(const uint32_t* pcs, const uint32_t* expected, int count) {
  note_lists("signed_x_bound", {{pcs, count}, {expected, count}});
}
void gpu_ws_set_clear_reveal(int on) { note("clear_reveal", {on}); }
void gpu_ws_set_cull_guard_pixels(int pixels) { note("guard_pixels", {pixels}); }
void gpu_ws_set_activation_guard_pixels(int pixels) { note("activation_guard_pixels", {pixels}); }
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int bias_count, const uint32_t* slti,
                                    int slti_count, const uint32_t* range, int range_count) {
  note_lists("explicit_cull", {{bias, bias_count}, {slti, slti_count}, {range, range_count}});
}
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* p, int n) { note_lists("slti_lower", {{p, n}}); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* p, int n) { note_lists("negsub", {{p, n}}); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* p, int n) { note_lists("vxrange", {{p, n}}); }
void gpu_ws_set_depth_cull_sites(const uint32_t* p, int n) { note_lists("depth", {{p, n}}); }
void gpu_ws_set_plane_nx_sites(const uint32_t* p, int n) { note_lists("plane_nx", {{p, n}}); }
void gpu_ws_set_xclip_load_sites(const uint32_t* p, int n) { note_lists("xclip_load", {{p, n}}); }
void gpu_ws_set_cull_keep_sites(const uint32_t* pcs, const uint32_t* expected,
                                const uint32_t* results, int count) {
  note_lists("cull_keep", {{pcs, count}, {expected, count}, {results, count}});
}
void gpu_ws_set_angle_sites(const uint32_t* pcs, const uint32_t* expected, int count) {
  note_lists("angle", {{pcs, count}, {expected, count}});
}
void gpu_ws_set_aspect_cone(const uint32_t* pcs, const uint32_t* expected, const uint32_t* cosines,
                            const uint32_t* object_regs, const uint32_t* x_regs,
                            const uint32_t* z_regs, const uint32_t* y_regs,
                            const uint32_t* queue_guards, int count, uint32_t forward_addr,
                            uint32_t object_type_offset, uint32_t hysteresis_pixels,
                            uint32_t queue_reserve, const uint32_t* queue_count_addrs,
                            const uint32_t* queue_capacities, const uint32_t* queue_type_masks) {
  note_lists("aspect_cone", {{pcs, count}, {expected, count}, {cosines, count}, {object_regs, count},
                             {x_regs, count}, {z_regs, count}, {y_regs, count}, {queue_guards, count},
                             {queue_count_addrs, 3}, {queue_capacities, 3}, {queue_type_masks, 3}});
  note("aspect_cone_table", {forward_addr, object_type_offset, hysteresis_pixels, queue_reserve});
}
void gpu_ws_set_auto_hooks(int screen_x, int backdrop) { note("auto_hooks", {screen_x, backdrop}); }
void gpu_ws_set_cull_imms(const uint32_t* w, int wn, const uint32_t* h, int hn) {
  note_lists("cull_imms", {{w, wn}, {h, hn}});
}
void psx_ws_set_backdrop_sites(const uint32_t* p, int n) { note_lists("backdrop", {{p, n}}); }

namespace {

KorvalithV4::GameConfig full_config() {
  KorvalithV4::GameConfig c;
  c.auto_ui_squash = true;
  c.full_2d = false;
  c.bg2d.layer_base = 11, c.bg2d.ring_base = 12, c.bg2d.map_size_addr = 13;
  c.bg2d.layer_stride_addr = 14, c.bg2d.ring_cols = 15, c.bg2d.layer_count = 16;
  c.bg2d.layer_struct_stride = 17, c.bg2d.packet_cap = 18;
  c.gte_game_mode = true;
  c.precise_nclip = true;
  c.gameplay_state_addr = 100;
  c.gameplay_state_values = {3, 4};
  c.nw_hud_corners = true;
  c.nw_left_hud_packet_lo = 200, c.nw_left_hud_packet_hi = 300;
  c.nw_backdrop = true, c.nw_flat_backdrop = false, c.nw_phase_backdrop = true;
  c.nw_textured_edges = true, c.nw_textured_edge_scale = 250;
  c.signed_x_bound_sites = {{21, 22}, {23, 24}};
  c.clear_reveal = true;
  c.guard_pixels = 32, c.activation_guard_pixels = 48;
  c.bias_sites = {1}, c.slti_sites = {2, 3}, c.range_sites = {};
  c.slti_lower_sites = {4}, c.negsub_sites = {5}, c.vxrange_sites = {6};
  c.depth_sites = {7}, c.plane_nx_sites = {8}, c.xclip_load_sites = {9};
  c.cull_keep_sites = {{31, 32, 1}};
  c.cull_angle_sites = {{41, 42}};
  KorvalithV4::WidescreenAspectConeSite site;
  site.address = 51, site.expected = 52, site.cosine_threshold = 53, site.object_reg = 4;
  site.x_reg = 5, site.z_reg = 6, site.y_reg = 7, site.queue_guard = false;
  c.aspect_cone_sites = {site};
  c.aspect_cone.forward_addr = 61, c.aspect_cone.object_type_offset = 62;
  c.aspect_cone.hysteresis_pixels = 63, c.aspect_cone.queue_reserve = 64;
  c.aspect_cone.queue_count_addrs[0] = 65, c.aspect_cone.queue_capacities[1] = 66;
  c.aspect_cone.queue_type_masks[2] = 67;
  c.dome_call_sites = {71};
  c.auto_screen_x = true, c.auto_backdrop = false;
  c.screen_w_imms = {320}, c.screen_h_imms = {};
  c.backdrop_x_sites = {81, 82};
  return c;
}

}  // namespace

TEST(WidescreenSetup, EverySetterGetsItsTableInTheStartupsOrder) {
  s_calls.clear();
  KorvalithV4::apply_widescreen_setters(full_config());
  const std::vector<std::string> expected = {
      "auto_ui_squash 1",
      "full_2d 0",
      "bg2d 11 12 13 14 15 16 17 18",
      "gte_game_mode 1",
      "precise_nclip 1",
      "gameplay_state_gate 100 [3,4]",
      "nw_hud_corners 1",
      "nw_left_hud 200 300",
      "nw_backdrop 1",
      "nw_flat_backdrop 0",
      "nw_phase_backdrop 1",
      "nw_textured_edges 1 250",
      "signed_x_bound [21,23] [22,24]",
      "clear_reveal 1",
      "guard_pixels 32",
      "activation_guard_pixels 48",
      "explicit_cull [1] [2,3] []",
      "slti_lower [4]",
      "negsub [5]",
      "vxrange [6]",
      "depth [7]",
      "plane_nx [8]",
      "xclip_load [9]",
      "cull_keep [31] [32] [1]",
      "angle [41] [42]",
      "aspect_cone [51] [52] [53] [4] [5] [6] [7] [0] [65,0,0] [0,66,0] [0,0,67]",
      "aspect_cone_table 61 62 63 64",
      "auto_hooks 1 0",
      "cull_imms [320] []",
      "backdrop [81,82]",
  };
  EXPECT_EQ(s_calls, expected);
  // The dome call sites reach the geometry engine itself, masked.
  ASSERT_EQ(1, Korvalith::GTE::s_ws_dome_call_sites_n);
  EXPECT_EQ(71u, Korvalith::GTE::s_ws_dome_call_sites[0]);
  gte_ws_configure_dome_sites(nullptr, 0);
}

// The two optional calls come only with something to give.
TEST(WidescreenSetup, EmptyImmediatesAndBackdropListsAreNotPassed) {
  KorvalithV4::GameConfig c = full_config();
  c.screen_w_imms.clear();
  c.backdrop_x_sites.clear();
  s_calls.clear();
  KorvalithV4::apply_widescreen_setters(c);
  ASSERT_FALSE(s_calls.empty());
  EXPECT_EQ(s_calls.back(), "auto_hooks 1 0");
}
