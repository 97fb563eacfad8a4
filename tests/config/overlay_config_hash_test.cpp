/*
 * Pins down which settings feed the overlay hash and in what form. The first test rebuilds the
 * byte stream of an empty configuration with a separate FNV and expects the same number, which
 * fixes the tags, their order and the words after them. The other tests compare hashes with each
 * other. They start from empty_config, so a difference can come only from the fields they set.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/game_config.h"

using namespace KorvalithV4;

namespace {

// An FNV-1a of its own, fed the byte stream the hash is defined over.
struct Fnv {
  uint32_t h = 0x811C9DC5u;
  void bytes(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x01000193u;
  }
  // The terminating zero is hashed too, so the point where one tag ends and the next begins
  // affects the result.
  void tag(const std::string& s) { bytes(s.c_str(), s.size() + 1); }
  // Feeds the lowest byte first whatever the host's byte order: 0x80012340 goes in as 40 23 01 80.
  void word(uint32_t w) {
    const uint8_t le[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    bytes(le, 4);
  }
};

GameConfig empty_config() {
  GameConfig c;
  // Both lists are emptied by hand because the first test expects a count of 0 for each list.
  c.screen_w_imms.clear();
  c.screen_h_imms.clear();
  return c;
}

}  // namespace

TEST(OverlayConfigHash, EmptyConfigurationMatchesAnIndependentFnv) {
  Fnv f;
  f.tag("korvalith-overlay-config-v1");
  // An empty list still contributes its tag and a count of 0, so leaving out or moving a tag
  // changes the hash of every configuration.
  for (const char* t : {"sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range",
                        "cull_a1", "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz",
                        "cull_negsub", "cull_vxrange", "cull_depth", "cull_plane_nx",
                        "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
                        "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x",
                        "backdrop_unsquash"}) {
    f.tag(t);
    f.word(0);
  }
  f.tag("flags");
  for (int i = 0; i < 5; ++i) f.word(0);
  for (const char* t : {"signed_x_bounds", "cull_keep", "cull_angle", "aspect_cone"}) {
    f.tag(t);
    f.word(0);
  }
  // These 17 words have no tag of their own; they directly follow the one word after aspect_cone.
  for (int i = 0; i < 17; ++i) f.word(0);
  f.tag("instruction_patches");
  f.word(0);
  f.tag("load_charge_batch");
  f.word(0);
  f.word(0);
  EXPECT_EQ(overlay_codegen_config_hash(empty_config()), f.h);
}

TEST(OverlayConfigHash, OrderAndRepeatsOfSitesDoNotMatter) {
  GameConfig a = empty_config(), b = empty_config();
  a.bias_sites = {3, 1, 2};
  b.bias_sites = {1, 2, 3, 2};
  a.cull_keep_sites = {{8, 1, 0}, {4, 2, 1}};
  b.cull_keep_sites = {{4, 2, 1}, {8, 1, 0}};
  // Entry x pairs with z, both at physical 0x12340, and y pairs with q at 0x10000. The note on y
  // is empty in q, so notes count no more than ids do.
  a.patches = {{"x", 0x80012340, 1, 2, ""}, {"y", 0x80010000, 3, 4, "note"}};
  b.patches = {{"q", 0x00010000, 3, 4, ""}, {"z", 0xA0012340, 1, 2, ""}};  // aliases, other ids
  EXPECT_EQ(overlay_codegen_config_hash(a), overlay_codegen_config_hash(b));

  // A list of three with one repeat hashes a count of two: the same as the
  // two distinct values, and not the same as three.
  GameConfig three = empty_config(), two = empty_config(), distinct = empty_config();
  three.slti_sites = {5, 6, 5};
  two.slti_sites = {6, 5};
  distinct.slti_sites = {5, 6, 7};
  EXPECT_EQ(overlay_codegen_config_hash(three), overlay_codegen_config_hash(two));
  EXPECT_NE(overlay_codegen_config_hash(three), overlay_codegen_config_hash(distinct));
}

TEST(OverlayConfigHash, OnlyCodeChangingSettingsCount) {
  const uint32_t base = overlay_codegen_config_hash(empty_config());
  struct Row { const char* what; void (*change)(GameConfig&); bool changes; };
  const Row rows[] = {
      {"auto_screen_x", [](GameConfig& c) { c.auto_screen_x = true; }, true},
      {"bg2d init_func", [](GameConfig& c) { c.bg2d.init_func = 0x80010000; }, true},
      {"cone forward_addr", [](GameConfig& c) { c.aspect_cone.forward_addr = 2; }, true},
      {"load_charge_batch repeat", [](GameConfig& c) { c.load_charge_batch_funcs = {1, 1}; }, true},
      {"patch replacement", [](GameConfig& c) { c.patches = {{"p", 4, 0, 1, ""}}; }, true},
      {"hot_funcs", [](GameConfig& c) { c.hot_funcs = {0x80010000}; }, false},
      {"window title", [](GameConfig& c) { c.runtime.window_title = "x"; }, false},
      {"dome sites", [](GameConfig& c) { c.dome_call_sites = {1}; }, false},
      {"native_wide", [](GameConfig& c) { c.native_wide = false; }, false},
      {"bg2d ring_cols", [](GameConfig& c) { c.bg2d.ring_cols = 128; }, false},
      {"name and seeds", [](GameConfig& c) { c.name = "n", c.seeds = "s"; }, false},
  };
  for (const Row& r : rows) {
    GameConfig c = empty_config();
    r.change(c);
    // Checks both directions: a setting that should count must move the hash, and one that should
    // not must leave it equal to base.
    EXPECT_EQ(overlay_codegen_config_hash(c) != base, r.changes) << r.what;
  }
  GameConfig one = empty_config(), two = empty_config();
  // The table row only shows that {1, 1} differs from an empty list. This pair shows that the
  // repeat itself counts, unlike in the site lists above, where repeats collapse.
  one.load_charge_batch_funcs = {1};
  two.load_charge_batch_funcs = {1, 1};
  EXPECT_NE(overlay_codegen_config_hash(one), overlay_codegen_config_hash(two));
}
