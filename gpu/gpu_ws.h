// Widescreen machinery: configuration and margins, instruction-site tables
// and cull queries, aspect cones, the native 4:3 decision, sprite tags and
// native-wide presentation. Everything runs on the main thread; every answer
// equals the game's own while widescreen is off or the margin is 0 (except
// the compares that look only at a low halfword).
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "platform/types.h"

// ---- configuration ---------------------------------------------------------
extern int ws_mode;           // 0 off, 1 scale, 2 native-wide
extern int ws_cfg_num, ws_cfg_den;
extern int ws_xnum, ws_xden;  // scale-mode X ratio, 1:1 outside mode 1
extern u32 ws_anchor_addr;    // tagged-sprite anchor; 0 = none
extern int ws_hud_sprt;
extern int ws_margin_override;  // < 0: computed
extern int ws_cull_guard_pixels, ws_activation_guard_pixels;
extern int ws_full_2d, ws_gte_game_mode_cfg, ws_precise_nclip_cfg, ws_clear_reveal, ws_auto_ui_squash;
extern int ws_auto_cull_on_cfg, ws_auto_backdrop_on_cfg;
extern int ws_nw_hud_corners, ws_nw_hud_tag_rects, ws_nw_backdrop, ws_nw_flat_backdrop;
extern int ws_nw_phase_backdrop, ws_nw_textured_edges;
extern int g_ws_tex_edge_pct;
extern u32 ws_nw_left_hud_packet_lo, ws_nw_left_hud_packet_hi;
extern u32 ws_gameplay_state_addr;
extern u32 ws_gameplay_state_values[16];
extern int ws_gameplay_state_value_count;
extern int ws_cull_w_imms[8], ws_cull_w_n, ws_cull_h_imms[8], ws_cull_h_n;
extern int g_ws_bd_margin;       // backdrop margin of the debug command; 0 off
extern int g_ws_bd_from_interp;  // set by the interpreter right before psx_ws_backdrop_value

// Display buffers seen through GP1 05 (the GPU core keeps them).
extern int ws_fb_base[4];
extern int ws_fb_n;

// Bit of g_interp_hooks_armed owned by the widescreen site hooks.
constexpr u32 kInterpHooksWidescreen = 1u << 0;

// The frontend's projection refresh, whenever aspect or native-wide changes.
void gpu_ws_configure(int num, int den, u32 anchor_addr, int hud_sprt, int mode);
// Start-up setters (game.toml's [widescreen] group), clamped as they store.
void gpu_ws_set_full_2d(int on);
void gpu_ws_set_auto_ui_squash(int on);
void gpu_ws_set_clear_reveal(int on);
void gpu_ws_set_gte_game_mode(int on);
void gpu_ws_set_precise_nclip(int on);
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count);
void gpu_ws_set_cull_guard_pixels(int pixels);
void gpu_ws_set_activation_guard_pixels(int pixels);
void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop);
void gpu_ws_set_cull_imms(const uint32_t* w_imms, int w_count, const uint32_t* h_imms, int h_count);
void gpu_ws_set_nw_hud_corners(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_backdrop(int on);
void gpu_ws_set_nw_flat_backdrop(int on);
void gpu_ws_set_nw_phase_backdrop(int on);
void gpu_ws_set_nw_textured_edges(int on, int scale_percent);
// Run-time setters of the debug commands.
void gpu_ws_set_margin_override(int pixels);
int gpu_ws_set_nw_hud_tag_rects(int on);

// ---- margins ---------------------------------------------------------------
int psx_ws_x_margin();           // M, computed on every call
int psx_ws_activation_margin();  // 0 when M <= 0, else M + activation guard
int ws_disp_w();                 // displayed width (halved by the local viewport)
// Half the extra width of the configured aspect over a w-pixel picture,
// rounded half up; no guard.
int ws_native_wide_margin(int w);

// ---- instruction-site tables and cull queries -------------------------------
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int bias_count, const uint32_t* slti,
                                    int slti_count, const uint32_t* range, int range_count);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* pcs, int count);
void gpu_ws_set_negsub_cull_sites(const uint32_t* pcs, int count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* pcs, int count);
void gpu_ws_set_depth_cull_sites(const uint32_t* pcs, int count);
void gpu_ws_set_plane_nx_sites(const uint32_t* pcs, int count);
void gpu_ws_set_xclip_load_sites(const uint32_t* pcs, int count);
void gpu_ws_set_cull_keep_sites(const uint32_t* pcs, const uint32_t* expected,
                                const uint32_t* results, int count);
void gpu_ws_set_angle_sites(const uint32_t* pcs, const uint32_t* expected, int count);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* pcs, const uint32_t* expected, int count);
void psx_ws_set_backdrop_sites(const uint32_t* pcs, int count);

int psx_ws_is_cull_bias_site(u32 pc);
int psx_ws_is_cull_slti_site(u32 pc);
int psx_ws_is_cull_range_site(u32 pc);
int psx_ws_is_cull_slti_lower_site(u32 pc);
int psx_ws_is_cull_negsub_site(u32 pc);
int psx_ws_is_cull_vxrange_site(u32 pc);
int psx_ws_is_cull_depth_site(u32 pc);
int psx_ws_is_cull_plane_nx_site(u32 pc);
int psx_ws_is_cull_xclip_load_site(u32 pc);
int psx_ws_is_backdrop_site(u32 pc);
int psx_ws_is_signed_x_bound_site(u32 pc, u32 word);
// Keep sites: 1 and *out when pc and word match a record.
int psx_ws_cull_keep_site(u32 pc, u32 word, int game_result, int* out);
// Angle sites (ADDI/ADDIU rt, zero, imm): 1 and *out = the widened angle.
int psx_ws_angle_site(u32 pc, u32 word, u32* out);

int psx_ws_auto_cull_on();
int psx_ws_is_cull_w_imm(int value);
int psx_ws_func_has_screen_cull(const u32* words, int count);
int psx_ws_cull_bltz_at(const u32* words, int count, int index);

int psx_ws_cull_slti(int x, int imm);
int psx_ws_cull_slti_lower(int x, int word);  // imm = low 16 bits of word
int psx_ws_cull_bltz(int x);
int psx_ws_cull_sltiu(int x, int imm);
int psx_ws_cull_vxrange(int x, int imm);
int psx_ws_cull_keep_result(int game_result, int keep);
int psx_ws_xclip_bound(int v);
int psx_ws_player_x_bound(int v);
int psx_ws_depth_bound(int v);
int psx_ws_plane_nx(int v);
int psx_ws_angle_widen(int a);
int psx_ws_backdrop_x(int x);
int psx_ws_backdrop_preload();
int psx_ws_backdrop_value(int value, int is_end, int count);

// Angle-site counters (zeroed by gpu_ws_set_angle_sites).
struct WsAngleCounters {
  u64 calls, identity_43;
  int max_vanilla, max_widened;
};
WsAngleCounters gpu_ws_angle_counters();

// ---- aspect cones ----------------------------------------------------------
void gpu_ws_set_aspect_cone(const uint32_t* pcs, const uint32_t* expected, const uint32_t* cosines,
                            const uint32_t* object_regs, const uint32_t* x_regs,
                            const uint32_t* z_regs, const uint32_t* y_regs,
                            const uint32_t* queue_guards, int count, uint32_t forward_addr,
                            uint32_t object_type_offset, uint32_t hysteresis_pixels,
                            uint32_t queue_reserve, const uint32_t* queue_count_addrs,
                            const uint32_t* queue_capacities, const uint32_t* queue_type_masks);
int psx_ws_aspect_cone_site(CPUState* cpu, u32 pc, u32 word, int game_result, int* out);
// 1 = cull (the SLT outcome), 0 = keep.
int psx_ws_aspect_cone_result(u32 pc, int game_result, u32 object, int x, int z, int y);

struct WsAspectConeSiteDebug {
  u32 pc, expected, cosine_threshold;
  u8 object_reg, x_reg, z_reg, y_reg, queue_guard;
  u64 calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject,
      queue_reject;
};
// 1 and *out for the first site at pc.
int gpu_ws_get_aspect_cone_site_debug(u32 pc, WsAspectConeSiteDebug* out);
struct WsAspectConeCounters {
  u64 calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject,
      queue_reject;
  u32 queue_highwater[3];
  int wide_latched;
};
WsAspectConeCounters gpu_ws_aspect_cone_counters();

// ---- native 4:3 decision ---------------------------------------------------
extern u32 ws_last_gte_stamp, ws_gte_frame, ws_gte_count, ws_gte_prev_verts;
extern u32 ws_last_world3d_stamp, ws_sust_world3d_stamp;
extern u32 ws_last_tag_stamp, ws_last_3d_stamp;
extern u32 ws_ovh_frame, ws_ovh_count, ws_ovh_prev, ws_last_ovh_stamp, ws_sust_ovh_stamp;
extern int s_ws_fmv_frame_cache, s_ws_fmv_cached;

int gpu_ws_present_native_43();  // 1 native 4:3, 0 present wide
// The gameplay evidence behind that decision (diagnostics).
int gpu_ws_gameplay_evidence();
void psx_ws_note_gte_project(int n);
int ws_native_wide_active();
int gpu_ws_precise_nclip_enabled();

// ---- sprite tags -----------------------------------------------------------
void psx_ws_sprite_tag(CPUState* cpu);
int psx_ws_prim_is_tagged();
int ws_tagged_anchor(int* out);
// The fresh tag of the current GP0 command (anchor through *anchor).
int ws_current_tag(int* anchor);

// ---- native-wide presentation ----------------------------------------------
extern u32 s_bg_phase_frame;
extern int s_bg_phase_over;
extern u32 g_bdg_src_lo, g_bdg_src_hi;

int ws_nw_offset();
int ws_nw_extra();
void ws_nw_sync_target();
int ws_display_viewport_draw_target(int* out);
int ws_nw_backdrop_stretch_quad(int xs[4], int ys[4]);
int ws_nw_hud_shift(int x, int w);
void ws_nw_hud_shift_vertices(int xs[3]);
int psx_ws_prim_in_backdrop();
int gpu_ws_nw_flat_backdrop_enabled();
void ws_bg_phase_note(u32 opcode);

// ---- UI prepass, groups and transforms --------------------------------------
struct WsUiItem {
  u32 key;
  s32 x;  // left X relative to the display base X
  s32 w, y, h;
  s32 anchor;  // drawing coordinates
  u32 index;   // after grouping: the group's root item
  u32 src;     // guest address of the command's first word & 0x1FFFFC
  u16 rank;
  s32 y2, h2;
  u8 opcode;
};
struct WsUiRankDrop {
  s32 x, y, w, h;
  u16 rank;
  u8 opcode, pad;
};
constexpr int kWsUiPrepassCap = 2048;
constexpr int kWsUiRankDropCap = 8;
enum WsUiReject { kWsUiRejOpcode, kWsUiRejNotAxis, kWsUiRejDegenerate, kWsUiRejTooBig, kWsUiRejCap,
                  kWsUiRejRank, kWsUiRejKinds };
extern WsUiItem ws_ui_prepass[kWsUiPrepassCap];
extern int ws_ui_prepass_count;
extern u16 ws_ui_prepass_rank;  // 0xFFFF none
extern int ws_auto_ui_dense;
extern u32 ws_ui_reject[kWsUiRejKinds];
extern WsUiRankDrop ws_ui_rankdrop[kWsUiRankDropCap];
extern int ws_ui_rankdrop_count;
extern u64 ws_auto_ui_candidate_count, ws_auto_ui_transform_count;

// Collects the HUD items of the ordering table at start_addr (resolved).
void gpu_ws_prepass_linked_list(u32 start_addr);
// 1 when the four vertices are the four distinct corners of a non-empty box.
int ws_axis_aligned_quad(const int xs[4], const int ys[4]);
// 1 when the rectangle of the current command was squashed (x and w rewritten).
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_auto_ui_transform_quad(int xs[4], int ys[4]);
// 8x8 and 16x16 sprites: the new width after rewriting x, or 0 (unchanged).
int ws_sprt_fixed_transform(int* x, int y, int size);
int ws_disp_x();  // display base X of the anchors

// ---- ordering-table rank of the linked-list node in transfer ---------------
extern u16 gp0_ot_rank;  // 0xFFFF: no list in progress
void gpu_ws_begin_linked_list();
void gpu_set_gp0_linked_list_node(u32 node, u32 words);
void gpu_ws_end_linked_list();
void gpu_ws_restore_linked_list_rank(u32 rank);

// ---- netplay local viewport ------------------------------------------------
// The local player's half of a split-screen netplay view (slot 1: the right).
void gpu_ws_set_netplay_local_viewport(int enable, int slot);
// 1 and the outputs (each may be null) while the local viewport applies.
int ws_local_viewport_layout(int* base_x, int* width, int* target_width, int* margin);
int ws_local_viewport_draw_target(int* out);
int gpu_ws_netplay_local_viewport_width();
int gpu_ws_netplay_local_viewport_base_x();
int ws_nw_present_width();
