// One value for every game.toml setting that changes the code generated for
// a captured overlay: the overlay cache is keyed by it, so libraries built
// under one configuration are never loaded under another.
#include <algorithm>
#include <tuple>

#include "config/game_config.h"

namespace KorvalithV4 {

namespace {

// FNV-1a, 32-bit.
class ConfigHash {
 public:
  // FNV-1a mixes the byte in before multiplying, and the product is meant to wrap modulo 2^32.
  void byte(uint8_t b) { state_ = (state_ ^ b) * 16777619u; }
  // The closing zero byte marks where the name ends, so a name cannot run into the data behind it
  // and look like a longer name.
  void tag(const char* name) {
    for (const char* p = name; *p; ++p) byte(static_cast<uint8_t>(*p));
    byte(0);
  }
  // Feeds the low byte first by shifting, so the hash does not depend on the host's byte order:
  // 0x80012345 goes in as 45, 23, 01, 80.
  void word(uint32_t w) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(w >> (8 * i)));
  }
  void flag(bool b) { word(b ? 1 : 0); }
  void count(size_t n) { word(static_cast<uint32_t>(n)); }
  // A set of addresses: order and repeats in the file do not matter.
  void words(const char* name, std::vector<uint32_t> values) {
    // The vector arrives by value, so sorting leaves the configuration untouched. {8, 4, 8} is
    // hashed as the name, the count 2, then 4 and 8.
    tag(name);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    count(values.size());
    for (uint32_t v : values) word(v);
  }
  uint32_t value() const { return state_; }

 private:
  uint32_t state_ = 0x811C9DC5u;
};

// Returns a sorted copy. The key has to cover every field that can differ between records, because
// std::sort may leave records with equal keys in either order and the hash would then vary.
template <typename T, typename Key>
std::vector<T> sorted(std::vector<T> v, Key key) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return v;
}

}  // namespace

// The value depends on the order, width and labels of everything fed in. Moving or relabelling a
// step changes the hash of an unchanged configuration, and a setting that affects generated code
// must be fed in here to tell two configurations apart.
uint32_t overlay_codegen_config_hash(const GameConfig& c) {
  ConfigHash h;
  h.tag("korvalith-overlay-config-v1");
  // The label is hashed, not the field's name: renaming a field such as bias_sites keeps the
  // value, while changing "cull_bias" does not.
  const std::pair<const char*, const std::vector<uint32_t>*> lists[] = {
      {"sprite_tag_funcs", &c.sprite_tag_funcs},
      {"mod_function_entry_funcs", &c.mod_function_entry_funcs},
      {"cull_bias", &c.bias_sites},
      {"cull_range", &c.range_sites},
      {"cull_a1", &c.a1_sites},
      {"cull_screen_x", &c.screen_x_sites},
      {"cull_slti", &c.slti_sites},
      {"cull_slti_lower", &c.slti_lower_sites},
      {"cull_bltz", &c.bltz_sites},
      {"cull_negsub", &c.negsub_sites},
      {"cull_vxrange", &c.vxrange_sites},
      {"cull_depth", &c.depth_sites},
      {"cull_plane_nx", &c.plane_nx_sites},
      {"cull_xclip_load", &c.xclip_load_sites},
      {"cull_nclip_keep", &c.nclip_keep_sites},
      {"cull_nclip_exact", &c.nclip_exact_sites},
      {"cull_branch_keep", &c.branch_keep_sites},
      {"cull_w_imms", &c.screen_w_imms},
      {"cull_h_imms", &c.screen_h_imms},
      {"backdrop_x", &c.backdrop_x_sites},
      {"backdrop_unsquash", &c.backdrop_unsquash_funcs},
  };
  for (const auto& [name, list] : lists) h.words(name, *list);

  h.tag("flags");
  h.flag(c.auto_screen_x);
  h.flag(c.auto_backdrop);
  h.word(c.bg2d.init_func);
  h.word(c.guard_pixels);
  h.word(c.activation_guard_pixels);

  h.tag("signed_x_bounds");
  // The count fixes where the records end, so the bytes of the next section cannot pass for one
  // more record.
  h.count(c.signed_x_bound_sites.size());
  for (const auto& s : sorted(c.signed_x_bound_sites,
                              [](const auto& s) { return std::tuple(s.address, s.expected); })) {
    h.word(s.address);
    h.word(s.expected);
  }

  h.tag("cull_keep");
  h.count(c.cull_keep_sites.size());
  for (const auto& s : sorted(c.cull_keep_sites, [](const auto& s) {
         return std::tuple(s.address, s.expected, s.result);
       })) {
    h.word(s.address);
    h.word(s.expected);
    h.word(s.result);
  }

  h.tag("cull_angle");
  h.count(c.cull_angle_sites.size());
  for (const auto& s : sorted(c.cull_angle_sites,
                              [](const auto& s) { return std::tuple(s.address, s.expected); })) {
    h.word(s.address);
    h.word(s.expected);
  }

  // The loader refuses repeated cone addresses, so address and expected
  // word order the records completely.
  h.tag("aspect_cone");
  h.count(c.aspect_cone_sites.size());
  for (const auto& s : sorted(c.aspect_cone_sites,
                              [](const auto& s) { return std::tuple(s.address, s.expected); })) {
    for (uint32_t w :
         {s.address, s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg})
      h.word(w);
    h.flag(s.queue_guard);
  }

  const WidescreenAspectConeConfig& a = c.aspect_cone;
  // These single settings carry no labels; their fixed position tells them apart, so swapping two
  // entries changes the hash.
  for (uint32_t w : {a.forward_addr, a.object_type_offset, a.object_reg, a.x_reg, a.z_reg, a.y_reg,
                     a.hysteresis_pixels, a.queue_reserve})
    h.word(w);
  // Hashed in stored order, unlike the site lists, so exchanging two elements gives another value.
  for (const auto* triple : {&a.queue_count_addrs, &a.queue_capacities, &a.queue_type_masks})
    for (uint32_t w : *triple) h.word(w);

  h.tag("instruction_patches");
  h.count(c.patches.size());
  // The segment bits are masked off in the sort key as well as in the hashed word. A patch at
  // 0x80012340 and one at 0x00012340 therefore sort and hash alike.
  for (const auto& p : sorted(c.patches, [](const RecompilerPatch& p) {
         return std::tuple(p.address & 0x1FFFFFFFu, p.expected, p.replacement);
       })) {
    h.word(p.address & 0x1FFFFFFFu);
    h.word(p.expected);
    h.word(p.replacement);
  }

  // Unlike the site sets, a repeated address here is hashed twice.
  h.tag("load_charge_batch");
  h.flag(c.load_charge_batch);
  std::vector<uint32_t> batch = c.load_charge_batch_funcs;
  std::sort(batch.begin(), batch.end());
  h.count(batch.size());
  for (uint32_t w : batch) h.word(w);
  return h.value();
}

}  // namespace KorvalithV4
