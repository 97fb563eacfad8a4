// Hands game.toml's widescreen group to the widescreen machinery, in the
// start-up's order. The setters keep a bounded prefix of each list.
#include <climits>

#include "config/game_config.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws.h"
#include "geometry/gte_widescreen.h"

namespace KorvalithV4 {

namespace {

// Clamps instead of casting blindly: a size above INT_MAX would otherwise turn into a negative or
// truncated count in the setters' int parameter.
int count_of(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Parallel columns of a table of site records, as the setters take them.
template <typename Site>
std::vector<uint32_t> column(const std::vector<Site>& sites, uint32_t (*get)(const Site&)) {
  // Row i of the table becomes element i of the result, so columns pulled from the same table stay
  // aligned and share one length. Callers name Site explicitly because it cannot be deduced from a
  // lambda; the lambdas capture nothing, which lets them convert to the plain function pointer.
  std::vector<uint32_t> out;
  out.reserve(sites.size());
  for (const Site& s : sites) out.push_back(get(s));
  return out;
}

// For setters that take one address list and its length. An empty list still reaches the setter,
// with count 0, and data() may then be null.
void set_list(void (*setter)(const uint32_t*, int), const std::vector<uint32_t>& v) {
  setter(v.data(), count_of(v.size()));
}

}  // namespace

// Everything up to the auto hooks is passed on unconditionally, empty lists and false flags
// included. Only the last two lists are skipped when empty. The config is read, never changed.
void apply_widescreen_setters(const GameConfig& c) {
  gpu_ws_set_auto_ui_squash(c.auto_ui_squash);
  gpu_ws_set_full_2d(c.full_2d);
  const WidescreenBg2dConfig& b = c.bg2d;
  // These eight values go by position, so their order here has to match the declaration.
  gpu_ws_bg2d_configure(b.layer_base, b.ring_base, b.map_size_addr, b.layer_stride_addr,
                        b.ring_cols, b.layer_count, b.layer_struct_stride, b.packet_cap);
  gpu_ws_set_gte_game_mode(c.gte_game_mode);
  gpu_ws_set_precise_nclip(c.precise_nclip);
  gpu_ws_set_gameplay_state_gate(c.gameplay_state_addr, c.gameplay_state_values.data(),
                                 count_of(c.gameplay_state_values.size()));
  gpu_ws_set_nw_hud_corners(c.nw_hud_corners);
  gpu_ws_set_nw_left_hud_packet_range(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
  gpu_ws_set_nw_backdrop(c.nw_backdrop);
  gpu_ws_set_nw_flat_backdrop(c.nw_flat_backdrop);
  gpu_ws_set_nw_phase_backdrop(c.nw_phase_backdrop);
  gpu_ws_set_nw_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);

  using SB = WidescreenSignedBoundSite;
  // The columns are locals of this function, so their pointers are valid only until it returns; a
  // setter has to take what it needs during the call.
  const auto sb_pcs = column<SB>(c.signed_x_bound_sites, [](const SB& s) { return s.address; });
  const auto sb_exp = column<SB>(c.signed_x_bound_sites, [](const SB& s) { return s.expected; });
  gpu_ws_set_signed_x_bound_sites(sb_pcs.data(), sb_exp.data(), count_of(sb_pcs.size()));
  gpu_ws_set_clear_reveal(c.clear_reveal);
  gpu_ws_set_cull_guard_pixels(static_cast<int>(c.guard_pixels));
  gpu_ws_set_activation_guard_pixels(static_cast<int>(c.activation_guard_pixels));
  // Three independent lists travel in one call, each with its own count, so their lengths may
  // differ.
  gpu_ws_set_explicit_cull_sites(c.bias_sites.data(), count_of(c.bias_sites.size()),
                                 c.slti_sites.data(), count_of(c.slti_sites.size()),
                                 c.range_sites.data(), count_of(c.range_sites.size()));
  set_list(gpu_ws_set_slti_lower_cull_sites, c.slti_lower_sites);
  set_list(gpu_ws_set_negsub_cull_sites, c.negsub_sites);
  set_list(gpu_ws_set_vxrange_cull_sites, c.vxrange_sites);
  set_list(gpu_ws_set_depth_cull_sites, c.depth_sites);
  set_list(gpu_ws_set_plane_nx_sites, c.plane_nx_sites);
  set_list(gpu_ws_set_xclip_load_sites, c.xclip_load_sites);

  using K = WidescreenCullKeepSite;
  const auto k_pcs = column<K>(c.cull_keep_sites, [](const K& s) { return s.address; });
  const auto k_exp = column<K>(c.cull_keep_sites, [](const K& s) { return s.expected; });
  const auto k_res = column<K>(c.cull_keep_sites, [](const K& s) { return s.result; });
  // One count serves all three columns, since each was built from cull_keep_sites.
  gpu_ws_set_cull_keep_sites(k_pcs.data(), k_exp.data(), k_res.data(), count_of(k_pcs.size()));

  using A = WidescreenAngleSite;
  const auto a_pcs = column<A>(c.cull_angle_sites, [](const A& s) { return s.address; });
  const auto a_exp = column<A>(c.cull_angle_sites, [](const A& s) { return s.expected; });
  gpu_ws_set_angle_sites(a_pcs.data(), a_exp.data(), count_of(a_pcs.size()));

  using C = WidescreenAspectConeSite;
  const auto& cs = c.aspect_cone_sites;
  const auto c_pcs = column<C>(cs, [](const C& s) { return s.address; });
  const auto c_exp = column<C>(cs, [](const C& s) { return s.expected; });
  const auto c_cos = column<C>(cs, [](const C& s) { return s.cosine_threshold; });
  const auto c_obj = column<C>(cs, [](const C& s) { return s.object_reg; });
  const auto c_x = column<C>(cs, [](const C& s) { return s.x_reg; });
  const auto c_z = column<C>(cs, [](const C& s) { return s.z_reg; });
  const auto c_y = column<C>(cs, [](const C& s) { return s.y_reg; });
  // The flag is widened to a word so it can travel as a column like the others. The braces reject
  // a narrowing conversion at compile time.
  const auto c_guard = column<C>(cs, [](const C& s) { return uint32_t{s.queue_guard}; });
  const WidescreenAspectConeConfig& a = c.aspect_cone;
  // The eight columns share one count. The three queue arrays at the end go without any length, so
  // their size is fixed by agreement between the config type and the setter.
  gpu_ws_set_aspect_cone(c_pcs.data(), c_exp.data(), c_cos.data(), c_obj.data(), c_x.data(),
                         c_z.data(), c_y.data(), c_guard.data(), count_of(c_pcs.size()),
                         a.forward_addr, a.object_type_offset, a.hysteresis_pixels, a.queue_reserve,
                         a.queue_count_addrs, a.queue_capacities, a.queue_type_masks);

  set_list(gte_ws_configure_dome_sites, c.dome_call_sites);
  gpu_ws_set_auto_hooks(c.auto_screen_x, c.auto_backdrop);
  // One non-empty list is enough to send both, the other then with count 0. With both empty the
  // setter is not called, and whatever it held before stays in place.
  if (!c.screen_w_imms.empty() || !c.screen_h_imms.empty())
    gpu_ws_set_cull_imms(c.screen_w_imms.data(), count_of(c.screen_w_imms.size()),
                         c.screen_h_imms.data(), count_of(c.screen_h_imms.size()));
  // As above, an empty list leaves the earlier setting alone instead of replacing it.
  if (!c.backdrop_x_sites.empty()) set_list(psx_ws_set_backdrop_sites, c.backdrop_x_sites);
}

}  // namespace KorvalithV4
