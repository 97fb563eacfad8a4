// Resolution of selections into a plan: activation, checks, order, writes
// and encodings, plan items, collisions and the canonical text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disc/psx_sha256.h"
#include "mod_fixture.h"
#include "mods/mod_archive.h"
#include "mods/mod_rules.h"
#include "mods/mod_runtime.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Turns sets of packages and user selections into plans and compares the results in full: messages
// in order, writes, overlays, plugins, resources and the fingerprint. Most tests put hand-built
// packages straight into a manager through Plan, while the golden test writes manifests to disk
// and scans them. resolve() works out which packages are active, checks them, orders them,
// collects their items and looks for collisions. Any problem leaves a plan with messages and no
// items. Plugins and built-in resolvers live in registries outside the manager, so tests register
// what they need before resolving.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A feature-style package with feature f (on by default), or a legacy one.
ModPackage package(const std::string& id, bool legacy = false) {
  ModPackage p;
  p.format_version = 5;
  p.id = id;
  p.version = "1.0.0";
  p.name = id;
  p.targets = {{"g", "", ""}};
  ModFeature f;
  // A legacy package has one implicit feature, stays off until its selection enables it, and keeps
  // its option values at package level rather than under the feature.
  if (legacy) {
    f.id = "legacy";
    f.implicit = true;
  } else {
    f.id = "f";
    f.name = "F";
    f.default_enabled = true;
  }
  p.features = {f};
  return p;
}

ModOption integer(const std::string& id, int64_t min, int64_t max, const std::string& def,
                  const std::string& feature = "f") {
  ModOption o;
  o.feature = feature;
  o.id = id;
  o.label = id;
  o.type = ModOptionType::integer;
  o.min = min;
  o.max = max;
  o.default_value = def;
  return o;
}

// Builds a patch with fixed bytes: expected is the guard that must be found at the address,
// replace is what goes there. The target keeps its default, which the messages below print as
// main_exe.
ModPatch literal(uint64_t address, ModBytes expected, ModBytes replace,
                 const std::string& feature = "f") {
  ModPatch p;
  p.feature = feature;
  p.address = address;
  p.expected = std::move(expected);
  p.replace = std::move(replace);
  return p;
}

// Builds a patch whose bytes come from an option. The encoded value is laid over the guard bytes
// at offset, after addend has been added to it.
ModPatch replace_from(ModBytes expected, const std::string& option, ModValueEncoding e,
                      uint64_t offset = 0, int64_t addend = 0) {
  ModPatch p;
  p.feature = "f";
  p.address = 0x80010000;
  p.expected = std::move(expected);
  p.option = option;
  p.encoding = e;
  p.offset = offset;
  p.addend = addend;
  return p;
}

// Holds a manager without any folder behind it. Packages go straight into its map by id and
// version, so nothing is parsed or scanned, and a test can spoil a package in ways a manifest
// might not allow. add() stores a copy; later changes have to go through m.packages.
struct Plan {
  ModPackageManager m{"/nonexistent/mods"};
  void add(const ModPackage& p) { m.packages[p.id][p.version] = p; }
  ModResolution resolve() const { return m.resolve("g", "", kDiscHash); }
};

std::string sha256_hex(const std::string& text) { return fingerprint_text(text); }

// A failed plan must carry nothing that a caller could apply by mistake. The messages have to be
// there, and diagnostics may stay too, so they are not checked here.
void expect_failed_plan(const ModResolution& r) {
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.fingerprint.empty());
  EXPECT_TRUE(r.packages.empty());
  EXPECT_TRUE(r.writes.empty());
  EXPECT_TRUE(r.overlays.empty());
  EXPECT_TRUE(r.derived_discs.empty());
  EXPECT_TRUE(r.plugins.empty());
  EXPECT_TRUE(r.resources.empty());
  EXPECT_FALSE(r.resolver_messages.empty());
}

void register_test_plugin() {
  (void)mod_register_activation_plugin("psx.test", +[] {});
  // The registration result is dropped because an earlier test in the same process may already
  // hold the id. What counts is that the id exists, or plans naming it would fail.
  ASSERT_TRUE(mod_plugin_registered("psx.test"));
}

}  // namespace

TEST(Resolve, EmptyPlanIsNamedByTheSourceDiscAlone) {
  Plan plan;
  const ModResolution r = plan.resolve();
  ASSERT_TRUE(r.ok);
  uint8_t digest[32];
  // The fingerprint is the SHA-256 of the plan's canonical text. Without packages that text is
  // this single line, computed here independently of the resolver's own hashing.
  const std::string text = "source_disc=" + kDiscHash + "\n";
  psx_sha256_compute(text.data(), text.size(), digest);
  EXPECT_EQ(r.fingerprint, hex_bytes(ModBytes(digest, digest + 32)));
  // An unknown disc still yields its line, with nothing after the equals sign.
  EXPECT_EQ(plan.m.resolve("g", "", "").fingerprint, sha256_hex("source_disc=\n"));
}

TEST(Resolve, FixturePlanMatchesTheGoldenTextAndFingerprint) {
  // The manifest below asks for this plugin, and an unregistered id would make the plan fail.
  register_test_plugin();
  const fs::path root = fresh_dir("mods");
  const std::string a64(64, 'a'), b64(64, 'b');
  // The content must be exactly these three bytes, as the overlay's declared hash is that of "abc"
  // and a mismatch is reported as a changed payload.
  write_text(root / "packages/base/1.2.0/ov.bin", "abc");
  // The two patches are declared with order 5 and then order 1, so their place in the plan comes
  // from the number, not from the manifest. The second has a guard of 12 bytes but touches two of
  // them: the speed value at offset 0 and ff at offset 10.
  write_text(root / "packages/base/1.2.0/manifest.toml", manifest(5, "", R"(
[[feature]]
id = "core"
name = "Core"
default_enabled = true
[[feature]]
id = "extra"
name = "Extra"
[[option]]
feature = "core"
id = "speed"
label = "Speed"
type = "integer"
min = 1
max = 8
default = 2
[[option]]
feature = "extra"
id = "mode"
label = "Mode"
type = "choice"
default = "fast"
choice = [{ value = "fast", label = "Fast" }, { value = "slow", label = "Slow" }]
[[resource]]
feature = "core"
id = "art"
label = "Art"
[[patch]]
feature = "core"
target = "main_exe"
address = 0x80010000
expected = "ABCD"
replace = "1234"
order = 5
[[patch]]
feature = "core"
target = "main_exe"
address = 0x80020000
expected = "000000000000000000000000"
fields = [{ offset = 0, option = "speed", encoding = "u8" }, { offset = 10, replace = "ff" }]
order = 1
[[overlay]]
feature = "core"
target = "disc_user"
offset = 0x9000
file = "ov.bin"
sha256 = ")" + kAbcSha + R"("
[[plugin]]
feature = "core"
id = "psx.test"
)", "base", "1.2.0", "Base"));
  write_text(root / "packages/addon/0.1.0/d.vcdiff", "vcdiff");
  // This manifest has no feature table, so it is a legacy package with values of its own. Its
  // dependency on base ^1.0.0 is met by the installed 1.2.0.
  write_text(root / "packages/addon/0.1.0/manifest.toml",
             manifest(1, "",
                      "[[dependency]]\nid = \"base\"\nversion = \"^1.0.0\"\n"
                      "[[option]]\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                      "min = 0\nmax = 3\ndefault = 1\n"
                      "[[patch]]\ntarget = \"disc_raw\"\noffset = 0\nexpected = \"00\"\n"
                      "replace = \"01\"\n"
                      "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + a64 +
                          "\"\noutput_size = 734003200\noutput_sha256 = \"" + b64 + "\"\n",
                      "addon", "0.1.0", "Addon"));
  // zeta is installed but not enabled here, so the scan finds a package that has no business in
  // the plan.
  write_text(root / "packages/zeta/1.0.0/manifest.toml", manifest(1, "", "", "zeta"));
  ModPackageManager m(root);
  std::string error;
  ASSERT_TRUE(m.scan(&error)) << error;
  // operator[] creates the missing entries. The flags stay unset, so core is on because the
  // manifest says so, not because it was chosen.
  ModFeatureSelection& core = m.selections["base"].features["core"];
  core.values["speed"] = "3";
  core.resources["art"] = "/art/a.png";
  m.selections["base"].features["extra"].values["mode"] = "slow";  // disabled, still listed
  ASSERT_TRUE(m.set_enabled("addon", true, &error)) << error;
  ASSERT_TRUE(m.set_option("addon", "level", "2", &error)) << error;

  const ModResolution r = m.resolve("g", "", kDiscHash);
  ASSERT_TRUE(r.ok) << (r.resolver_messages.empty() ? "" : r.resolver_messages[0]);
  const std::string golden = read_text(fs::path(KORVALITH_SOURCE_DIR) / "tests/mods/golden/plan.txt");
  // The text is rebuilt from the parts of the plan and compared before the hash. When something
  // changes, a text difference shows which line moved, while a hash shows just that something did.
  const std::string text = canonical_resolution(r.packages, m.selections, r.writes, r.overlays,
                                                r.derived_discs, r.plugins, r.resources, kDiscHash);
  EXPECT_EQ(text, golden);
  std::string want = read_text(fs::path(KORVALITH_SOURCE_DIR) / "tests/mods/golden/plan.sha256");
  // The stored hash ends in a newline, which the fingerprint does not have.
  want.erase(want.find_last_not_of("\n") + 1);
  EXPECT_EQ(r.fingerprint, want);
  EXPECT_EQ(m.resolve("g", "", kDiscHash).fingerprint, r.fingerprint);  // reproducible
  ASSERT_EQ(r.overlays.size(), 1u);
  EXPECT_EQ(r.overlays[0].data, (ModBytes{'a', 'b', 'c'}));
  // The patch path is resolved against the folder of the package that declares it.
  EXPECT_EQ(r.derived_discs.at(0).patch, root / "packages/addon/0.1.0/d.vcdiff");

  // A value of a disabled feature still names the plan.
  m.selections["base"].features["extra"].values["mode"] = "fast";
  EXPECT_NE(m.resolve("g", "", kDiscHash).fingerprint, r.fingerprint);
}

TEST(Resolve, PackagesFollowTheirDependenciesAndCyclesAreNamedOnce) {
  Plan plan;
  for (const char* id : {"a", "b", "c"}) plan.add(package(id));
  plan.m.packages["b"]["1.0.0"].dependencies = {{"c", "*"}};
  ModResolution r = plan.resolve();
  ASSERT_TRUE(r.ok);
  std::string order;
  for (const ModPackage* p : r.packages) order += p->id;
  // a has no ties and comes first by id. b would be next but needs c, so c moves ahead of it.
  EXPECT_EQ(order, "acb");

  // Each of the two now waits for the other, so neither can be placed. One message is expected,
  // not one for each member.
  plan.m.packages["a"]["1.0.0"].dependencies = {{"b", "*"}};
  plan.m.packages["b"]["1.0.0"].dependencies = {{"a", "*"}};
  r = plan.resolve();
  EXPECT_EQ(r.resolver_messages, std::vector<std::string>{"dependency cycle includes a"});
  expect_failed_plan(r);
}

TEST(Resolve, ActivationAndPackageChecks) {
  Plan plan;
  ModPackage old = package("old", true);
  // The star accepts any game, so old draws no complaint about its target.
  old.targets = {{"*", "", ""}};
  old.options = {integer("o", 0, 1, "0", "legacy")};
  plan.add(old);
  plan.add(package("off"));
  plan.m.packages["off"]["1.0.0"].features[0].default_enabled = false;  // not active, no message
  ModPackage other = package("other");
  // The game matches, but the package names an image hash other than the disc's, which is enough
  // to refuse it.
  other.targets = {{"g", "", std::string(64, 'e')}};
  plan.add(other);
  ModPackage needs = package("needs");
  // old is installed and enabled, but as 1.0.0, outside ^2.0.0; missing does not exist at all. The
  // two cases have different messages.
  needs.dependencies = {{"old", "^2.0.0"}, {"missing", "*"}};
  // A package that lists itself meets its own conflict, since the check looks for an active
  // package of that name.
  needs.conflicts = {"needs"};
  needs.resolver = "builtin:nothing";
  ModFeature h;  // off: its option is passed over, the next one still judged
  h.id = "h";
  needs.features.push_back(h);
  needs.options = {integer("m", 0, 10, "0", "h"), integer("n", 0, 10, "0")};
  plan.add(needs);
  plan.m.selections["old"].enabled = true;
  plan.m.selections["old"].values["o"] = "2";  // a legacy package's values are its own
  plan.m.selections["gone"].version = "1.0.0";  // not installed at all: ignored
  plan.m.selections["needs"].features["f"].values["n"] = "11";
  // Just 1.0.0 of this package is installed. A selected version that is absent is reported even
  // though its feature is off by default.
  plan.m.selections["off"].version = "2.0.0";
  const ModResolution r = plan.resolve();
  // Checking goes on after the first problem, so one run reports them all. The order is part of
  // the expectation: missing versions and wrong targets come before the checks inside each
  // package.
  EXPECT_EQ(r.resolver_messages,
            (std::vector<std::string>{
                "selected package/version is not installed: off",
                "package does not target this game/image: other",
                "needs requires old ^2.0.0",
                "needs requires enabled package missing",
                "needs conflicts with needs",
                "needs/f: invalid value for n",
                "needs: built-in resolver is unavailable: nothing",
                "old/legacy: invalid value for o",
            }));
  expect_failed_plan(r);
}

// Stored values are judged only for features that are on: an invalid value
// kept for a switched-off feature is no problem, the same value for a
// feature that is on (explicitly or by default) is. A feature off by default
// that was never chosen is off, whatever values it keeps.
TEST(Resolve, StoredValuesOfDisabledFeaturesAreNotJudged) {
  // default_on is what the package says, has_choice whether the user decided, and enabled the
  // stored flag. The flag counts only together with has_choice: in the stale entry it is true
  // without a choice, so the default of off applies.
  struct {
    const char* name;
    bool default_on, has_choice, enabled;
    bool refused;
  } cases[] = {
      {"explicitly off", true, true, false, false},
      {"explicitly on", true, true, true, true},
      {"on by default", true, false, false, true},
      {"off by default, never chosen", false, false, false, false},
      {"off by default, never chosen, on in a stale entry", false, false, true, false},
      {"off by default, chosen on", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    ModPackage p = package("p");
    p.features[0].default_enabled = c.default_on;
    ModFeature g;
    g.id = "g";
    g.name = "G";
    g.default_enabled = true;  // keeps the package active when f is off
    p.features.push_back(g);
    p.options = {integer("n", 0, 10, "0"), integer("k", 0, 10, "0", "g")};
    plan.add(p);
    ModFeatureSelection& f = plan.m.selections["p"].features["f"];
    f.enabled = c.enabled;
    f.has_enabled = c.has_choice;
    // 11 is above the maximum of 10, so the plan fails exactly when f is on.
    f.values["n"] = "11";
    // This value is in range, so g can add no message of its own.
    plan.m.selections["p"].features["g"].values["k"] = "5";
    const ModResolution r = plan.resolve();
    if (c.refused) {
      EXPECT_EQ(r.resolver_messages, (std::vector<std::string>{"p/f: invalid value for n"}));
      EXPECT_FALSE(r.ok);
    } else {
      EXPECT_EQ(r.resolver_messages, std::vector<std::string>{});
      EXPECT_TRUE(r.ok);
      // The package remains in the plan through g, which shows that the bad value was passed over
      // and not merely dropped along with an inactive package.
      ASSERT_EQ(r.packages.size(), 1u);
    }
  }
}

// Features f and g each own an option n. The package once declared no
// features and kept n = 9 at package level: that value belongs to no feature
// now, is neither judged nor read, and f's stored n never stands in for g's.
// Every reader agrees: the stored-value check, the writes, the plan text and
// the manager's query.
TEST(Resolve, AnOptionValueComesFromItsOwnFeatureOnly) {
  Plan plan;
  ModPackage p = package("p");
  ModFeature g;
  g.id = "g";
  g.name = "G";
  g.default_enabled = true;
  p.features.push_back(g);
  // The same option id appears under two features with different defaults, 1 and 2, so a value
  // read from the wrong place shows in the result.
  p.options = {integer("n", 0, 5, "1"), integer("n", 0, 5, "2", "g")};
  ModPatch from_f = replace_from({0}, "n", ModValueEncoding::u8);
  ModPatch from_g = replace_from({0}, "n", ModValueEncoding::u8);
  from_g.feature = "g";
  // Without the shift both one-byte writes would hit the same address with different values and
  // collide.
  from_g.address += 0x10;
  p.patches = {from_f, from_g};
  plan.add(p);
  // 9 is above the maximum of 5, so it would also fail the plan if it were judged at all.
  plan.m.selections["p"].values["n"] = "9";
  plan.m.selections["p"].features["f"].values["n"] = "3";
  const ModResolution r = plan.resolve();
  ASSERT_TRUE(r.ok) << r.resolver_messages.at(0);
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].replacement, ModBytes{3});
  EXPECT_EQ(r.writes[1].replacement, ModBytes{2}) << "g's n is its default";
  const std::string text = canonical_resolution(r.packages, plan.m.selections, r.writes, r.overlays,
                                                r.derived_discs, r.plugins, r.resources, kDiscHash);
  // A feature's own line comes before its options, and g's option appears with its default
  // although nothing is stored for it.
  EXPECT_NE(text.find("feature:f:n=3\nfeature:g=enabled\nfeature:g:n=2\n"), std::string::npos) << text;
  EXPECT_EQ(plan.m.feature_option_value("p", "f", "n"), "3");
  EXPECT_EQ(plan.m.feature_option_value("p", "g", "n"), "2");
}

TEST(Resolve, WriteEncodings) {
  register_test_plugin();
  struct Case {
    const char* what;
    ModPatch patch;
    std::string value;  // of option n (feature f)
    std::vector<ModBytes> replacements;  // expected writes, empty: none
    std::string message = "";
  };
  auto omit = [](ModPatch p) {
    p.omit_when_default = true;
    return p;
  };
  // Two little-endian MIPS instructions, lui a0,0 and ori a0,a0,0. Together they load a 32-bit
  // constant, with each half in the low two bytes of its instruction.
  const ModBytes lui_ori = {0x00, 0x00, 0x04, 0x3C, 0x00, 0x00, 0x84, 0x34};
  // 4660 is 0x1234 and is stored as 34 12. 2148676694 is 0x80123456, split into 0x8012 for the LUI
  // and 0x3456 for the ORI. 250 plus the addend 10 is 260, too large for a byte. The omit rows
  // differ in what they compare: with the flag the value is held against the default of 4, without
  // it the new bytes are held against the guard.
  const std::vector<Case> cases = {
      {"u16le at offset 2", replace_from({0, 0, 0, 0}, "n", ModValueEncoding::u16le, 2), "4660",
       {{0x00, 0x00, 0x34, 0x12}}},
      {"LUI/ORI pair", replace_from(lui_ori, "n", ModValueEncoding::mips_lui_ori_u32),
       "2148676694", {{0x12, 0x80, 0x04, 0x3C, 0x56, 0x34, 0x84, 0x34}}},
      {"u8 overflow by addend", replace_from({0}, "n", ModValueEncoding::u8, 0, 10), "250", {},
       "p/f: could not encode replace_from option n"},
      {"negative u8", replace_from({0}, "n", ModValueEncoding::u8), "-1", {},
       "p/f: could not encode replace_from option n"},
      {"not an integer", replace_from({0}, "n", ModValueEncoding::u8), "05", {},
       "p/f: could not encode replace_from option n"},
      {"default omitted", omit(replace_from({9}, "n", ModValueEncoding::u8)), "4", {}},
      {"omit flag keeps a write equal to its guard",
       omit(replace_from({5}, "n", ModValueEncoding::u8)), "5", {{5}}},
      {"no write equal to its guard", replace_from({5}, "n", ModValueEncoding::u8), "5", {}},
      {"literal equal to its guard still writes", literal(0x100, {1, 2}, {1, 2}), "4", {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan plan;
    ModPackage p = package("p");
    p.options = {integer("n", -1000, 4294967295, "4")};
    p.patches = {c.patch};
    plan.add(p);
    plan.m.selections["p"].features["f"].values["n"] = c.value;
    // Stored values are judged before writes are made; these reach the encoder.
    plan.m.packages["p"]["1.0.0"].options[0].type = ModOptionType::choice;
    // As a choice with this one value, texts like "05" pass the stored-value check. As an integer
    // option they would be refused there, and the encoder's own message would never be seen.
    plan.m.packages["p"]["1.0.0"].options[0].choices = {{c.value, ""}};
    const ModResolution r = plan.resolve();
    if (!c.message.empty()) {
      EXPECT_EQ(r.resolver_messages, std::vector<std::string>{c.message});
      continue;
    }
    ASSERT_TRUE(r.ok) << r.resolver_messages.at(0);
    // The count is asserted before the loop so that the index stays inside both lists.
    ASSERT_EQ(r.writes.size(), c.replacements.size());
    for (size_t i = 0; i < r.writes.size(); ++i) ASSERT_EQ(r.writes[i].replacement, c.replacements[i]);
  }
}

TEST(Resolve, SparsePiecesOrderAndIntegerTests) {
  Plan plan;
  ModPackage p = package("p");
  p.options = {integer("n", 0, 100, "3")};
  ModPatch sparse;
  sparse.feature = "f";
  sparse.address = 0x2000;
  // The guard is the LUI/ORI pair followed by one more byte, so that both fields have a place of
  // their own.
  sparse.expected = {0x00, 0x00, 0x04, 0x3C, 0x00, 0x00, 0x84, 0x34, 0x07};
  ModPatchField mips;
  mips.option = "n";
  mips.encoding = ModValueEncoding::mips_lui_ori_u32;
  ModPatchField same;  // writes what is already there
  same.offset = 8;
  same.replace = {0x07};
  sparse.fields = {mips, same};
  sparse.order = 10;
  ModPatch first = literal(0x1000, {1}, {2});
  // Order may be negative, and -5 puts this patch ahead of the sparse one, which is declared first
  // but has order 10.
  first.order = -5;
  ModPatch lt = literal(0x3000, {1}, {3});
  lt.has_when_integer = true;
  lt.when_integer_option = "n";
  lt.when_integer_op = ModIntegerPredicateOp::lt;
  lt.when_integer_value = 3;
  p.patches = {sparse, first, lt};
  plan.add(p);
  ModResolution r = plan.resolve();
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.writes.size(), 2u);  // n = 3: the lt test fails
  EXPECT_EQ(r.writes[0].address, 0x1000u);
  const auto& fields = r.writes[1].fields;
  ASSERT_EQ(fields.size(), 1u);  // the LUI half is unchanged (value 3 has zero upper bits)
  // 3 splits into 0x0000 and 0x0003. The upper half and the byte 0x07 match the guard and drop
  // out, which leaves the ORI immediate at offset 4 as 03 00.
  EXPECT_EQ(fields[0].offset, 4u);
  EXPECT_EQ(fields[0].bytes, (ModBytes{3, 0}));

  plan.m.selections["p"].features["f"].values["n"] = "2";
  r = plan.resolve();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.writes.size(), 3u);  // lt 3 holds for 2
}

TEST(Resolve, CollisionsKeepTheEarlierItem) {
  Plan plan;
  const uint64_t a = 0x80010000;
  ModPackage p = package("p"), q = package("q"), s = package("s"), t = package("t");
  p.patches = {literal(a, {0, 0, 0, 0}, {1, 2, 3, 4}), literal(0x100, {5}, {6})};
  // Four bytes overlap, but only the one at offset 2 disagrees, 9 against 3, and the message is
  // narrowed to it. Ranges exclude their end: 0x80010002-0x80010003 is a single byte.
  q.patches = {literal(a, {0, 0, 0, 0}, {1, 2, 9, 4})};  // third byte differs
  s.patches = {literal(a, {0, 0, 0, 0}, {1, 2, 3, 4}),   // repeat of p's
               literal(a + 1, {0}, {2}),                  // inside p's write, same byte
               literal(0x100, {7}, {6})};                 // guard differs
  ModPatch disc = literal(0x10, {0, 0}, {1, 2});
  disc.target = ModPatchTarget::disc_raw;  // other target: never meets main_exe
  // The second patch repeats p's at the same address with the same guard and bytes, which is
  // accepted without a message.
  t.patches = {disc, literal(0x100, {5}, {6})};
  for (const auto& x : {p, q, s, t}) plan.add(x);
  const ModResolution r = plan.resolve();
  EXPECT_EQ(r.resolver_messages,
            (std::vector<std::string>{
                "q/f collides at main_exe:0x80010002-0x80010003 with p/f",
                "s/f has an incompatible guard at main_exe:0x100-0x101 with p/f",
            }));
  ASSERT_EQ(r.diagnostics.size(), 2u);
  // A diagnostic carries the same collision as separate fields, so a caller need not take the
  // message apart. The later package is the subject and the earlier one the other side.
  const auto& d = r.diagnostics[0];
  EXPECT_EQ(d.resource, "main_exe:0x80010002-0x80010003");
  EXPECT_EQ(d.package_id, "q");
  EXPECT_EQ(d.other_package_id, "p");
  EXPECT_EQ(d.other_feature_id, "f");
  expect_failed_plan(r);  // the diagnostics and messages stay, nothing else
}

TEST(Resolve, OverlaysAndPluginsAgainstEachOther) {
  register_test_plugin();
  const fs::path dir = fresh_dir("payloads");
  write_text(dir / "abc.bin", "abc");
  write_text(dir / "abd.bin", "abd");
  auto overlay = [&](const std::string& file, uint64_t offset) {
    ModOverlay o;
    o.feature = "f";
    o.target = ModPatchTarget::disc_user;
    o.offset = offset;
    o.file = dir / file;
    // Size and hash come from the file as written, so these overlays count as unchanged and the
    // test gets as far as the collision checks.
    o.sha256 = fingerprint_text(read_text(dir / file));
    o.size = 3;
    return o;
  };
  // The overlay at 0x10 puts b at 0x11 and c at 0x12, the same bytes as this write, so the two
  // overlap without conflict.
  ModPatch w = literal(0x11, {0, 0}, {'b', 'c'});
  w.target = ModPatchTarget::disc_user;
  Plan plan;
  ModPackage p = package("p"), q = package("q");
  p.patches = {w};
  p.overlays = {overlay("abc.bin", 0x10)};  // lays the same bytes as the write
  p.plugins = {{"f", "psx.test", {}, 0}, {"f", "psx.test", {}, 1}};  // a repeat
  // abd differs from abc in its third byte, which lies at 0x12. That single byte is the range
  // reported below.
  q.overlays = {overlay("abc.bin", 0x10), overlay("abd.bin", 0x10)};
  // One package may name a plugin twice, but a second package asking for the same plugin is a
  // collision.
  q.plugins = {{"f", "psx.test", {}, 0}};
  plan.add(p);
  plan.add(q);
  const ModResolution r = plan.resolve();
  EXPECT_EQ(r.resolver_messages,
            (std::vector<std::string>{
                "q/f collides at plugin:psx.test with p/f",
                "q/f collides at disc_user:0x12-0x13 with p/f",
            }));
  EXPECT_EQ(r.diagnostics.at(0).resource, "plugin:psx.test");

  // Without the disagreeing overlay and plugin the plan holds.
  plan.m.packages["q"]["1.0.0"].overlays.pop_back();
  // With q's plugin gone as well as its second overlay, nothing is left in q that disagrees with
  // p.
  plan.m.packages["q"]["1.0.0"].plugins.clear();
  ASSERT_TRUE(plan.resolve().ok);
  EXPECT_EQ(plan.resolve().overlays.size(), 1u);  // q's is a repeat of p's, dropped silently
}

TEST(Resolve, PlanItemsOfPackages) {
  register_test_plugin();
  const fs::path dir = fresh_dir("payloads");
  write_text(dir / "ov.bin", "abc");
  Plan plan;
  ModPackage p = package("p");
  ModOverlay o;
  o.feature = "f";
  o.file = dir / "ov.bin";
  o.sha256 = kAbcSha;
  o.size = 3;
  ModOverlay needs_other = o;
  needs_other.offset = 0x100;
  needs_other.has_when_feature = true;
  // No package of this name exists. A condition that wants it on fails and drops its overlay
  // quietly, while the copy that wants it off holds.
  needs_other.when_feature_package = "inactive";
  needs_other.when_feature_feature = "f";
  needs_other.when_feature_enabled = true;
  ModOverlay needs_off = needs_other;
  needs_off.offset = 0x200;
  needs_off.when_feature_enabled = false;
  p.overlays = {o, needs_other, needs_off};
  // psx.missing is in no registry and stops the plan. psx.second has just a vblank routine, and
  // that is enough for it to count as available.
  p.plugins = {{"f", "psx.second", {}, 1}, {"f", "psx.missing", {}, 0}};
  ModResource art;
  art.feature = "f";
  art.id = "art";
  art.required = true;
  ModResource off_art = art;  // of a feature that is off: never asked for
  off_art.feature = "off";
  ModFeature off;
  off.id = "off";
  p.features.push_back(off);
  p.resources = {art, off_art};
  plan.add(p);
  ModPackage d1 = package("d1", true), d2 = package("d2", true);
  d1.derived_discs.resize(1);
  d1.derived_discs[0].patch = dir / "x";
  // Two active packages now both offer a derived disc. A plan takes one provider, so the message
  // names both and picks neither.
  d2.derived_discs = d1.derived_discs;
  plan.add(d1);
  plan.add(d2);
  plan.m.selections["d1"].enabled = plan.m.selections["d2"].enabled = true;
  (void)mod_register_vblank_plugin("psx.second", +[] {});
  ModResolution r = plan.resolve();
  EXPECT_EQ(r.resolver_messages,
            (std::vector<std::string>{
                "p/f: trusted plugin is unavailable: psx.missing",
                "p/f: required resource not selected: art",
                "more than one derived-disc provider is active: d1, d2",
            }));

  // The payload edited after installation, same size.
  plan.m.packages.erase("d2");
  // The last entry is psx.missing; psx.second stays.
  plan.m.packages["p"]["1.0.0"].plugins.pop_back();
  plan.m.selections["p"].features["f"].resources["art"] = "/a.png";
  // The size is still 3, so only the hash can reveal the change.
  write_text(dir / "ov.bin", "abd");
  r = plan.resolve();
  // The message comes once for each overlay in use. Two of the three read this file; the third is
  // out by its condition and its payload is not judged.
  EXPECT_EQ(r.resolver_messages,
            (std::vector<std::string>{"p/f: overlay payload changed after installation",
                                      "p/f: overlay payload changed after installation"}));
  write_text(dir / "ov.bin", "abc");
  r = plan.resolve();
  ASSERT_TRUE(r.ok) << r.resolver_messages.at(0);
  ASSERT_EQ(r.overlays.size(), 2u);  // the when_feature overlay needing the inactive one is out
  EXPECT_EQ(r.overlays[1].offset, 0x200u);
  EXPECT_EQ(r.plugins.at(0).id, "psx.second");
  EXPECT_EQ(r.resources.at(0).path, fs::path("/a.png"));
  // With d2 removed, d1 is the single provider and its disc is taken.
  EXPECT_EQ(r.derived_discs.size(), 1u);
}

TEST(Resolve, BuiltinResolverWritesAreCheckedLikeAnyOther) {
  // The registry is shared by the whole process, so it is emptied before the test fills it and
  // again at the end.
  mod_clear_builtin_resolvers_for_tests();
  ASSERT_TRUE(mod_register_builtin_resolver(
      "emit", [](const ModPackage& p, const ModSelection&, const ModBuiltinResolverContext& ctx,
                 std::vector<ModResolution::Write>& writes, std::vector<std::string>&) {
        // The context gives a resolver the packages of the plan by id, its own among them.
        EXPECT_EQ(ctx.packages.count(p.id), 1u);
        writes.push_back({ModPatchTarget::main_exe, 0x10, {}, {}, {}, p.id, "f"});  // no guard
        writes.push_back({ModPatchTarget::main_exe, 0x20, {1}, {2}, {}, p.id, "f"});
        return true;
      }));
  // This one fails without leaving a message, so the one expected below has to come from the
  // caller.
  ASSERT_TRUE(mod_register_builtin_resolver(
      "fail", [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                 std::vector<ModResolution::Write>&, std::vector<std::string>&) { return false; }));
  Plan plan;
  ModPackage b = package("b");
  b.resolver = "builtin:emit";
  b.patches = {literal(0x30, {1}, {2})};  // not read for a built-in package
  plan.add(b);
  ModResolution r = plan.resolve();
  // The write at 0x20 has a guard and is accepted; the one at 0x10 has none and is refused, since
  // nothing would confirm what it overwrites.
  EXPECT_EQ(r.resolver_messages, std::vector<std::string>{"b/f: resolver emitted invalid write"});
  // Diagnostics describe collisions between items, and an invalid write is not one.
  EXPECT_TRUE(r.diagnostics.empty());

  plan.m.packages["b"]["1.0.0"].resolver = "builtin:fail";
  r = plan.resolve();
  EXPECT_EQ(r.resolver_messages, std::vector<std::string>{"b: built-in resolver failed"});
  mod_clear_builtin_resolvers_for_tests();
}
