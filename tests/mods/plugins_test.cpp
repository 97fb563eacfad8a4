// The plugin registry, the built-in plugins run from a committed plan, and
// the mod C interface.
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "frontend/frontend_globals.h"
#include "mods/mod_c_api.h"
#include "runtime_fixture.h"

using namespace KorvalithV4;
using namespace mod_test;

namespace {

// Runs plugins the way the running program does: a package is installed, its plan committed, and
// the activation or vblank calls then reach the routines registered under the plan's plugin ids.
// Built-in plugins are judged by the global settings they write, test plugins by counters and
// buffers at file level, because their routines take no arguments. Those globals and the plugin
// registry outlive a test, so values are reset before they are read. The last tests call the C
// interface directly, for function entry hooks and guest memory.
int g_calls = 0;
void count_call() { ++g_calls; }
void other_call() {}

TEST(PluginRegistry, FirstRegistrationWinsAndBadIdsCreateNothing) {
  EXPECT_TRUE(mod_plugin_registered("psx.pgxp"));
  // psx.pgxp is already taken by a built-in. The second registration is refused and does not
  // replace the first, and the C form reports the same refusal as 0.
  EXPECT_FALSE(mod_register_activation_plugin("psx.pgxp", other_call));
  EXPECT_EQ(psx_mod_register_activation_plugin("psx.pgxp", other_call), 0);
  for (const char* id : {"Psx.upper", "ends.", "", ".starts"}) {
    EXPECT_FALSE(mod_register_activation_plugin(id, count_call)) << id;
    // A refused id must not leave an empty entry behind, or a package could ask for a plugin that
    // has no routine.
    EXPECT_FALSE(mod_plugin_registered(id)) << id;
  }
  EXPECT_FALSE(mod_register_activation_plugin("test.null-routine", nullptr));
  EXPECT_FALSE(mod_plugin_registered("test.null-routine"));
  EXPECT_EQ(psx_mod_register_vblank_plugin(nullptr, count_call), 0);
  // Only a vblank routine still counts; invoking the missing slot does nothing.
  (void)psx_mod_register_vblank_plugin("test.vblank-only", count_call);
  EXPECT_TRUE(mod_plugin_registered("test.vblank-only"));
  g_calls = 0;
  // Of these three calls just the vblank one finds a routine, which gives the count of 1.
  mod_invoke_activation_plugin("test.vblank-only");
  mod_invoke_vblank_plugin("test.vblank-only");
  mod_invoke_vblank_plugin("test.unknown");
  EXPECT_EQ(g_calls, 1);
}

// Fixture for tests that need a committed plan. plan() builds, installs and commits a package with
// one plugin request, and SetUp puts the loading and disc settings back to a known mark.
class Plugins : public RuntimeTest {
 protected:
  // A package named after a built-in's own package, asking for the plugin.
  void plan(const std::string& package, const std::string& feature, const std::string& plugin,
            const std::map<std::string, std::string>& values = {}) {
    ModPackage p = runtime_package(package, feature);
    for (const auto& [id, value] : values) {
      ModOption o;
      o.feature = feature;
      o.id = id;
      o.label = id;
      // A choice whose single value is the wanted text passes validation whatever that text is.
      // Malformed numbers such as "abc" or "2x" can so reach the plugin, which has to cope with
      // them.
      o.type = ModOptionType::choice;
      o.default_value = value;
      o.choices = {{value, ""}};
      p.options.push_back(o);
    }
    p.plugins = {{feature, plugin, {}, 0}};
    install(p);
    std::string error;
    // A failed assertion returns from this helper alone. Callers that must stop as well wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(commit(&error)) << error;
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    // The rows below expect -1 wherever a plugin leaves a setting alone, so it must be in place
    // before activation.
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
  }
};

TEST_F(Plugins, CdSpeedChoices) {
  // Instant mode sets the divisor to 0 and takes the rate from the budget, or 32 when that is not
  // a number. Without it the multiplier becomes the divisor, with -3 replaced by 4, and the rate
  // stays at its mark of -1.
  const struct {
    std::map<std::string, std::string> values;
    int divisor, instant;
  } rows[] = {
      {{{"instant", "true"}, {"instant_budget", "abc"}}, 0, 32},
      {{{"instant", "true"}, {"instant_budget", "12"}}, 0, 12},
      {{{"instant", "false"}, {"multiplier", "8"}}, 8, -1},
      {{{"multiplier", "-3"}}, 4, -1},
  };
  for (const auto& r : rows) {
    ASSERT_NO_FATAL_FAILURE(plan("psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed", r.values));
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_mod_disc_speed_divisor, r.divisor);
    EXPECT_EQ(g_mod_disc_instant_rate, r.instant);
    // The marker for the running plugin must be cleared after activation, since resource queries
    // depend on it.
    EXPECT_EQ(state().current_plugin, nullptr);
    reset_runtime();
    // SetUp is called by hand because one test walks several rows, and each needs a fresh runtime
    // and fresh marks.
    SetUp();
  }
}

TEST_F(Plugins, FastLoadingChoices) {
  const struct {
    std::map<std::string, std::string> values;
    int multiplier;
  } rows[] = {{{{"uncapped", "true"}, {"multiplier", "9"}}, 0},
              {{{"multiplier", "16"}}, 16},
              {{{"multiplier", "0"}}, 4},
              {{{"multiplier", "-3"}}, 4},
              {{{"multiplier", "2x"}}, 4}};
  // Uncapped loading gives 0 and ignores the 9 beside it. Zero, negative and partly numeric texts
  // fall back to 4: "2x" is not read as 2.
  for (const auto& r : rows) {
    ASSERT_NO_FATAL_FAILURE(plan("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading", r.values));
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_mod_load_wall_multiplier, r.multiplier);
    // The mark was -1, so 0 proves that the plugin wrote this setting too.
    EXPECT_EQ(g_mod_load_release_frames, 0);
    reset_runtime();
    SetUp();
  }
}

TEST_F(Plugins, BezelWithoutArtworkSaysSoAndWithItSelectsIt) {
  // The path is a global shared with other tests. It is kept here and put back at the end.
  const std::string before = g_bezel_path;
  plan("psx.bezel-pack", "bezel", "psx.bezel");
  testing::internal::CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(out(), "korvalith: bezel artwork enabled with no image selected\n");
  EXPECT_EQ(g_bezel_path, before);

  reset_runtime();
  SetUp();
  ModPackage p = runtime_package("psx.bezel-pack", "bezel");
  ModResource r;
  r.feature = "bezel";
  r.id = "artwork";
  r.label = "Artwork";
  p.resources = {r};
  p.plugins = {{"bezel", "psx.bezel", {}, 0}};
  install(p);
  // The picked file belongs to the user's selection, not to the package, and must be stored before
  // the commit that copies it into the plan.
  state().manager.selections["psx.bezel-pack"].features["bezel"].resources["artwork"] = "/art/frame.png";
  ASSERT_TRUE(commit());
  ASSERT_EQ(state().active.resources.size(), 1u);
  testing::internal::CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(out(), "korvalith: mod selected bezel artwork /art/frame.png\n");
  EXPECT_EQ(g_bezel_path, "/art/frame.png");
  g_bezel_path = before;
}

TEST_F(Plugins, VblankRunsOnlyInstalledPlansWithVblankRoutines) {
  (void)mod_register_vblank_plugin("test.counter", count_call);
  g_calls = 0;
  mod_runtime_on_vblank();  // no plan
  plan("p", "f", "test.counter");
  mod_runtime_on_vblank();
  mod_runtime_on_vblank();
  mod_runtime_activate_plugins();  // no activation routine
  // Two vblanks under the plan make two calls; the one before the plan and the activation add
  // none.
  EXPECT_EQ(g_calls, 2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_runtime_clear_for_netplay(nullptr));
  out();
  mod_runtime_on_vblank();
  EXPECT_EQ(g_calls, 2);
}

// ---- C interface

char g_seen[64];
// The routine below has no way to return a result, so it leaves it here and the text in g_seen.
int g_seen_result = 0;
void read_resource_in_plugin() {
  g_seen_result = psx_mod_current_resource_path("art", g_seen, sizeof g_seen);
}

TEST_F(Plugins, TextQueriesEmptyTheBufferAndNeedAWholeFit) {
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", buf, 8), 0);  // no plan yet
  EXPECT_EQ(buf[0], 0);
  plan("p", "f", "psx.pgxp", {{"o", "true"}});  // registered, never activated here
  std::memcpy(buf, "xxxxxxx", 8);
  // "true" needs five bytes with its terminator. A size of 4 fails and empties the buffer instead
  // of cutting the text short; a size of 5 succeeds.
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", buf, 4), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(psx_mod_option_value("p", "f", "o", buf, 5), 1);
  EXPECT_STREQ(buf, "true");
  EXPECT_EQ(psx_mod_option_value("p", "f", nullptr, buf, 5), 0);
  EXPECT_EQ(psx_mod_option_value("p", "f", "missing", buf, 8), 0);
}

TEST_F(Plugins, ResourcePathsOnlyInsideTheRunningPlugin) {
  (void)mod_register_activation_plugin("test.resource-reader", read_resource_in_plugin);
  ModPackage p = runtime_package("p");
  ModResource r;
  r.feature = "f";
  r.id = "art";
  r.label = "Art";
  p.resources = {r};
  p.plugins = {{"f", "test.resource-reader", {}, 0}};
  install(p);
  state().manager.selections["p"].features["f"].resources["art"] = "/a/b.png";
  ASSERT_TRUE(commit());
  char buf[64];
  // The committed plan holds the path, but the query names no package or feature. It takes them
  // from the running plugin, and none is running here.
  EXPECT_EQ(psx_mod_current_resource_path("art", buf, sizeof buf), 0);
  g_seen_result = 0;
  mod_runtime_activate_plugins();
  EXPECT_EQ(g_seen_result, 1);
  EXPECT_STREQ(g_seen, "/a/b.png");
}

// The first number tells which routine ran, the second the address it was given.
std::vector<std::pair<int, uint32_t>> g_entries;
void entry_a(CPUState*, uint32_t pc) { g_entries.push_back({1, pc}); }
void entry_b(CPUState*, uint32_t pc) { g_entries.push_back({2, pc}); }

TEST(ModCInterface, FunctionEntryPluginsMatchExactAddresses) {
  mod_clear_function_entry_plugins();
  EXPECT_EQ(psx_mod_register_function_entry_plugin("test.a", 0x80031000, entry_a), 1);
  // The same id at the same address is a repeat and is refused. Another address or another id is
  // accepted, as the next two lines show.
  EXPECT_EQ(psx_mod_register_function_entry_plugin("test.a", 0x80031000, entry_a), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("test.a", 0x80031004, entry_a), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("test.b", 0x80031000, entry_b), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x80031000, entry_b), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("test.c", 0, entry_b), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("test.c", 4, nullptr), 0);
  CPUState cpu{};
  g_entries.clear();
  psx_mod_function_entry(&cpu, 0x80031000);
  psx_mod_function_entry(&cpu, 0x00031000);  // no masking of segments
  psx_mod_function_entry(nullptr, 0x80031000);
  // Both routines at the address ran, in the order they were registered. The call without a CPU
  // state added nothing.
  EXPECT_EQ(g_entries, (std::vector<std::pair<int, uint32_t>>{{1, 0x80031000}, {2, 0x80031000}}));
}

TEST(ModCInterface, GuestMemoryAndCodeWords) {
  map_guest_memory();
  const u32 gen = g_dirty_ram_code_gen;
  psx_mod_write_code_word(0x80010100, 0x12345678);
  // The word was written at 0x80010100 and is read through another segment of the same RAM. Bytes
  // are little-endian: 0x12345678 has 0x78 at offset 0 and 0x1234 at offset 2.
  EXPECT_EQ(psx_mod_read_word(0x00010100), 0x12345678u);
  EXPECT_EQ(psx_mod_read_half(0x80010102), 0x1234u);
  EXPECT_EQ(psx_mod_read_byte(0xA0010100), 0x78u);
  EXPECT_NE(g_dirty_ram_code_gen, gen);  // the word is flagged as new code
  psx_mod_write_byte(0x80010104, 0xAB);
  psx_mod_write_half(0x80010106, 0xCDEF);
  // 0xAB is at offset 0 and 0xCDEF at offset 2; the untouched byte between them reads as 0.
  EXPECT_EQ(psx_mod_read_word(0x80010104), 0xCDEF00ABu);
  const uint32_t block = psx_mod_alloc_guest_memory(16, 16);
  EXPECT_NE(block, 0u);
  EXPECT_EQ(block % 16, 0u);
  // An empty request yields 0, the value that stands for no block.
  EXPECT_EQ(psx_mod_alloc_guest_memory(0, 4), 0u);
}

}  // namespace
