// game.toml's widescreen group reaches the widescreen machinery with its
// values.
#include <gtest/gtest.h>

#include <vector>

#include "config/game_config.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws.h"
#include "geometry/gte_widescreen.h"

namespace {

// Fills a GameConfig with numbers that mostly differ from one another, runs it through
// apply_widescreen_setters and reads the result back from the widescreen globals, the site lookups
// and the geometry engine. Because the numbers differ, a value that lands in the wrong setter
// shows up as a failed comparison. The receiving state is global and outlives a test, so the
// second test first puts the lists it checks into a known state, and the first empties the dome
// site list when it is done.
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
  // Sites 1 to 9 each appear in one list only, so a list handed to the wrong setter fails its
  // lookup. The empty range list pairs with the check that site 2, an slti site, is no range site.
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

// The widescreen machinery holds what game.toml gave it.
TEST(WidescreenSetup, EverySetterGetsItsTable) {
  KorvalithV4::apply_widescreen_setters(full_config());
  // One comparison covers the order too: with ring_base and map_size_addr exchanged, the vector
  // would start 11, 13, 12.
  const u32 bg2d[] = {g_bg2d_layer_base, g_bg2d_ring_base, g_bg2d_map_size_addr, g_bg2d_layer_stride_addr,
                      g_bg2d_ring_cols, g_bg2d_layer_count, g_bg2d_layer_struct_stride, g_bg2d_packet_cap};
  EXPECT_EQ(std::vector<u32>(bg2d, bg2d + 8), (std::vector<u32>{11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(ws_auto_ui_squash, 1);
  EXPECT_EQ(ws_full_2d, 0);
  EXPECT_EQ(ws_gte_game_mode_cfg, 1);
  EXPECT_EQ(ws_precise_nclip_cfg, 1);
  EXPECT_EQ(ws_gameplay_state_addr, 100u);
  // A wrong count stops the test here, since the next line reads the second value.
  ASSERT_EQ(ws_gameplay_state_value_count, 2);
  EXPECT_EQ(ws_gameplay_state_values[1], 4u);
  EXPECT_EQ(ws_nw_hud_corners, 1);
  EXPECT_EQ(ws_nw_left_hud_packet_lo, 200u);
  EXPECT_EQ(ws_nw_left_hud_packet_hi, 300u);
  EXPECT_EQ(ws_nw_backdrop, 1);
  EXPECT_EQ(ws_nw_flat_backdrop, 0);
  EXPECT_EQ(ws_nw_phase_backdrop, 1);
  EXPECT_EQ(ws_nw_textured_edges, 1);
  EXPECT_EQ(g_ws_tex_edge_pct, 250);
  EXPECT_TRUE(psx_ws_is_signed_x_bound_site(23, 24));
  // 23 comes from the second pair and 22 from the first, so a lookup that compared only one half
  // of a pair would say yes.
  EXPECT_FALSE(psx_ws_is_signed_x_bound_site(23, 22));
  EXPECT_EQ(ws_clear_reveal, 1);
  EXPECT_EQ(ws_cull_guard_pixels, 32);
  EXPECT_EQ(ws_activation_guard_pixels, 48);
  EXPECT_TRUE(psx_ws_is_cull_bias_site(1));
  EXPECT_TRUE(psx_ws_is_cull_slti_site(3));
  EXPECT_FALSE(psx_ws_is_cull_range_site(2));
  EXPECT_TRUE(psx_ws_is_cull_slti_lower_site(4));
  EXPECT_TRUE(psx_ws_is_cull_negsub_site(5));
  EXPECT_TRUE(psx_ws_is_cull_vxrange_site(6));
  EXPECT_TRUE(psx_ws_is_cull_depth_site(7));
  EXPECT_TRUE(psx_ws_is_cull_plane_nx_site(8));
  EXPECT_TRUE(psx_ws_is_cull_xclip_load_site(9));
  int out = -1;
  EXPECT_TRUE(psx_ws_cull_keep_site(31, 32, 0, &out));
  EXPECT_TRUE(psx_ws_angle_site(41, 42, nullptr));
  WsAspectConeSiteDebug cone{};
  // cone starts zeroed, so a failed lookup has to stop here; otherwise the queue_guard check for 0
  // would pass on untouched data.
  ASSERT_TRUE(gpu_ws_get_aspect_cone_site_debug(51, &cone));
  EXPECT_EQ(cone.expected, 52u);
  EXPECT_EQ(cone.cosine_threshold, 53u);
  EXPECT_EQ(cone.object_reg, 4);
  EXPECT_EQ(cone.y_reg, 7);
  EXPECT_EQ(cone.queue_guard, 0);
  EXPECT_EQ(ws_auto_cull_on_cfg, 1);
  EXPECT_EQ(ws_auto_backdrop_on_cfg, 0);
  EXPECT_EQ(ws_cull_w_n, 1);
  EXPECT_EQ(ws_cull_h_n, 2) << "an empty list keeps its defaults";
  EXPECT_TRUE(psx_ws_is_backdrop_site(82));
  // The dome call sites reach the geometry engine itself, masked.
  ASSERT_EQ(1, Korvalith::GTE::s_ws_dome_call_sites_n);
  EXPECT_EQ(71u, Korvalith::GTE::s_ws_dome_call_sites[0]);
  // The site list is static in the geometry engine; emptying it keeps site 71 from reaching later
  // tests in the same process.
  gte_ws_configure_dome_sites(nullptr, 0);
}

// The two optional calls come only with something to give.
TEST(WidescreenSetup, EmptyImmediatesAndBackdropListsAreNotPassed) {
  psx_ws_set_backdrop_sites(nullptr, 0);
  // Two widths, where full_config has one: passing on its {320} would bring the count down to 1.
  const uint32_t w[] = {320, 321};
  gpu_ws_set_cull_imms(w, 2, nullptr, 0);
  KorvalithV4::GameConfig c = full_config();
  c.screen_w_imms.clear();
  c.screen_h_imms.clear();
  // The first apply puts 81 in the list, so the second one, with no sites, has something it could
  // wrongly erase.
  c.backdrop_x_sites = {81};
  KorvalithV4::apply_widescreen_setters(c);
  EXPECT_EQ(ws_cull_w_n, 2);
  EXPECT_TRUE(psx_ws_is_backdrop_site(81));
  c.backdrop_x_sites.clear();
  KorvalithV4::apply_widescreen_setters(c);
  EXPECT_TRUE(psx_ws_is_backdrop_site(81)) << "an empty x_sites leaves the list alone";
}
