// game.toml: the game, its executable and discs, what a netplay session
// expects of the disc, the translation that produced the linked code, the
// widescreen site tables and the run-time block. Read strictly, once, at
// start-up.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"

namespace KorvalithV4 {

struct NetplayDiscExpect {
  bool require_cue = false;
  int32_t required_tracks = 0;  // below 1: any count
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;  // lower-case hex
};

// One instruction-word replacement the translation applied.
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;  // as written
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

// The guest vsync-query routine and the guest words it reads.
struct VsyncQueryConfig {
  uint32_t func = 0;
  uint32_t counter_addr = 0;
  uint32_t gpustat_ptr_addr = 0;
  uint32_t timer1_ptr_addr = 0;
  uint32_t timer1_cache_addr = 0;
};

struct WidescreenCullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;  // SLT, SLTU, SLTI or SLTIU
  uint32_t result = 0;    // 0 or 1
};

struct WidescreenAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;  // ADDI/ADDIU rt, zero, 1..1023
};

struct WidescreenAspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;  // signed SLTI or SLT
  uint32_t cosine_threshold = 0;
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  bool queue_guard = true;
};

struct WidescreenSignedBoundSite {
  uint32_t address = 0;
  uint32_t expected = 0;  // LUI
};

struct WidescreenAspectConeConfig {
  uint32_t forward_addr = 0;
  uint32_t object_type_offset = 0;
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  uint32_t hysteresis_pixels = 0;
  uint32_t queue_reserve = 0;
  uint32_t queue_count_addrs[3] = {};
  uint32_t queue_capacities[3] = {};
  uint32_t queue_type_masks[3] = {};
};

// Background-ring geometry; the non-zero defaults are this game's.
struct WidescreenBg2dConfig {
  uint32_t count_site = 0;
  uint32_t startcol_site = 0;
  uint32_t startx_site = 0;
  uint32_t stream_left_site = 0;
  uint32_t stream_right_site = 0;
  uint32_t bufbase_site = 0;
  uint32_t cap_site = 0;
  uint32_t layer_base = 0x800971F8;
  uint32_t ring_base = 0x800A21B8;
  uint32_t map_size_addr = 0x800CD338;
  uint32_t layer_stride_addr = 0x8008EC10;
  uint32_t ring_cols = 64;
  uint32_t layer_count = 3;
  uint32_t layer_struct_stride = 84;
  uint32_t init_func = 0;
  uint32_t packet_cap = 1000;
};

struct GameConfig {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  std::string name;
  std::string id;
  std::string region;
  int32_t players = 1;
  std::filesystem::path exe;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0;
  std::vector<std::filesystem::path> discs;
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;
  NetplayDiscExpect netplay;
  std::vector<std::string> required_disc_fps;
  std::string local_viewport;
  std::string local_viewport_aspect;
  std::filesystem::path seeds;
  std::filesystem::path bios_thunks;
  std::filesystem::path bios_config;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;
  RuntimeConfig runtime;
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;
  VsyncQueryConfig vsync_query;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;
  std::vector<uint32_t> bias_sites;
  std::vector<uint32_t> range_sites;
  std::vector<uint32_t> a1_sites;
  std::vector<uint32_t> screen_x_sites;
  std::vector<uint32_t> slti_sites;
  std::vector<uint32_t> slti_lower_sites;
  std::vector<uint32_t> bltz_sites;
  std::vector<uint32_t> negsub_sites;
  std::vector<uint32_t> vxrange_sites;
  std::vector<uint32_t> depth_sites;
  std::vector<uint32_t> plane_nx_sites;
  std::vector<uint32_t> xclip_load_sites;
  std::vector<uint32_t> nclip_keep_sites;
  std::vector<uint32_t> nclip_exact_sites;
  std::vector<uint32_t> branch_keep_sites;
  std::vector<WidescreenCullKeepSite> cull_keep_sites;
  std::vector<WidescreenAngleSite> cull_angle_sites;
  std::vector<WidescreenAspectConeSite> aspect_cone_sites;
  WidescreenAspectConeConfig aspect_cone;
  uint32_t guard_pixels = 0;
  uint32_t activation_guard_pixels = 0;
  std::vector<uint32_t> screen_w_imms{0x140, 0x141};  // compares against 320, 321
  std::vector<uint32_t> screen_h_imms{0xE0, 0xF1};    // compares against 224, 241
  std::vector<uint32_t> backdrop_x_sites;
  std::vector<uint32_t> backdrop_unsquash_funcs;
  std::vector<uint32_t> dome_call_sites;
  bool auto_screen_x = false;
  bool auto_backdrop = false;
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  int32_t nw_textured_edge_scale = 0;
  bool nw_full_mirror = false;
  std::vector<WidescreenSignedBoundSite> signed_x_bound_sites;
  bool offer = true;
  bool offer_vulkan = false;
  bool adaptive_view = false;
  bool offer_ultrawide = false;
  WidescreenBg2dConfig bg2d;
};

// Reads game.toml. Every fault throws: std::runtime_error with a message
// naming the file or key, or toml11's own error for a missing required key
// or a wrong TOML type. Nothing else is changed.
GameConfig load_game_config(const std::filesystem::path& path);

// Reads the [widescreen] tables into `c` (a step of load_game_config).
void read_widescreen_tables(const toml::value& root, const std::string& where, GameConfig& c);

// Hands the widescreen group to the widescreen machinery's setters, in the
// start-up's order. The frontend's own values (sprite anchor, HUD squash,
// native-wide flag, full-mirror choice) stay with the frontend.
void apply_widescreen_setters(const GameConfig& c);

// FNV-1a over every setting that changes the code generated for a captured
// overlay; independent of the order sites are listed in.
uint32_t overlay_codegen_config_hash(const GameConfig& config);

}  // namespace KorvalithV4
