// The package manager: scan, version choice, queries, the state file and the
// registry of built-in resolvers.
#include <gtest/gtest.h>
#include <toml.hpp>

#include <map>
#include <string>

#include "mod_fixture.h"
#include "mods/mod_rules.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Installs a manifest as <root>/packages/<id folder>/<version folder>.
void install(const fs::path& root, const std::string& text, const std::string& id,
             const std::string& version) {
  // The folder names are passed apart from the text, so a test can make them disagree with the
  // manifest. This writes to disk and nothing more; a manager sees the package after its next
  // scan().
  write_text(root / "packages" / id / version / "manifest.toml", text);
}

// A format 1 package declares no features. Its switch and values sit on the package selection
// itself, and queries reach it under the feature id "legacy".
std::string legacy(const std::string& id, const std::string& version,
                   const std::string& tables = "") {
  return manifest(1, "", tables, id, version);
}

// Feature f is at index 0 and g at index 1; tests that change default_enabled in memory rely on
// that order.
std::string with_features(const std::string& id, const std::string& version) {
  return manifest(5, "", kFeatures, id, version);
}

}  // namespace

TEST(ModManager, ScanStoresValidVersionsAndSkipsTheRest) {
  const fs::path root = fresh_dir("mods");
  ModPackageManager m(root);
  EXPECT_TRUE(m.scan(nullptr));  // no packages folder at all
  EXPECT_TRUE(m.packages.empty());

  install(root, legacy("alpha", "1.10.0"), "alpha", "1.10.0");
  install(root, legacy("alpha", "1.9.0"), "alpha", "1.9.0");
  // The added line has a value but no key, so the TOML parser rejects the file.
  install(root, legacy("alpha", "2.0.0") + "= broken\n", "alpha", "2.0.0");  // syntax error
  install(root, "format_version = 6\n", "alpha", "3.0.0");
  write_text(root / "packages" / "alpha" / "notes.txt", "a file among versions");
  write_text(root / "packages" / "stray.txt", "a file among ids");
  fs::create_directories(root / "packages" / "alpha" / "4.0.0");  // no manifest
  fs::create_directories(root / "elsewhere" / "1.0.0");
  write_text(root / "elsewhere" / "1.0.0" / "manifest.toml", legacy("linked", "1.0.0"));
  // The link is called "linked" and its target "elsewhere". The manifest id matches the link, so
  // the scan has to compare ids with the name under packages, not with the resolved folder.
  fs::create_directory_symlink(root / "elsewhere", root / "packages" / "linked");
  fs::create_symlink(root / "nowhere", root / "packages" / "dangling");

  std::string error;
  ASSERT_TRUE(m.scan(&error)) << error;
  // Just alpha and linked remain. Broken or missing manifests, stray files and a dangling link are
  // passed over without making the scan fail.
  ASSERT_EQ(m.packages.size(), 2u);
  const auto& alpha = m.packages.at("alpha");
  ASSERT_EQ(alpha.size(), 2u);
  // The map compares strings: at the third character '1' sorts before '9', so 1.10.0 comes before
  // 1.9.0. The order of the table therefore says nothing about which version is newer.
  EXPECT_EQ(alpha.begin()->first, "1.10.0");  // text order in the table
  EXPECT_EQ(alpha.at("1.9.0").directory, root / "packages" / "alpha" / "1.9.0");
  EXPECT_EQ(m.selected_package("alpha")->version, "1.10.0");  // semantic order in the choice
  EXPECT_EQ(m.packages.at("linked").count("1.0.0"), 1u);

  // A scan replaces what was known before, so a version whose folder is gone drops out.
  fs::remove_all(root / "packages" / "alpha" / "1.9.0");
  ASSERT_TRUE(m.scan(&error)) << error;
  EXPECT_EQ(m.packages.at("alpha").size(), 1u);

  // The folder says 1.0 and the manifest 1.0.0. A readable manifest in the wrong place fails the
  // whole scan, unlike an unreadable one, which is skipped.
  install(root, legacy("beta", "1.0.0"), "beta", "1.0");
  EXPECT_FALSE(m.scan(&error));
  EXPECT_EQ(error, "package path does not match manifest id/version: " +
                       (root / "packages" / "beta" / "1.0" / "manifest.toml").string());
}

TEST(ModManager, ScanReportsAFolderItCannotList) {
  const fs::path root = fresh_dir("mods");
  // A missing packages folder counts as no packages, but one that exists and cannot be listed is
  // an error.
  write_text(root / "packages", "a file where the folder should be");
  ModPackageManager m(root);
  std::string error;
  EXPECT_FALSE(m.scan(&error));
  EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
}

TEST(ModManager, VersionChoiceAndQueries) {
  const fs::path root = fresh_dir("mods");
  // By semantic order 2.0.0-beta is above 1.10.0, yet below the 2.0.0 added later, since a
  // pre-release ranks under its release.
  for (const char* v : {"1.2.0", "1.10.0", "1.9.9", "2.0.0-beta"}) install(root, legacy("a", v), "a", v);
  install(root, with_features("f", "1.0.0"), "f", "1.0.0");
  ModPackageManager m(root);
  ASSERT_TRUE(m.scan(nullptr));
  EXPECT_EQ(m.selected_package("a")->version, "2.0.0-beta");
  install(root, legacy("a", "2.0.0"), "a", "2.0.0");
  ASSERT_TRUE(m.scan(nullptr));
  EXPECT_EQ(m.selected_package("a")->version, "2.0.0");

  // A chosen version that is not installed gives no package at all. There is no fall-back to
  // 2.0.0, and the queries below answer with off and an empty value.
  m.selections["a"].version = "3.0.0";
  EXPECT_EQ(m.selected_package("a"), nullptr);
  EXPECT_FALSE(m.feature_enabled("a", "legacy"));
  EXPECT_EQ(m.feature_option_value("a", "legacy", "x"), "");

  // A fresh selection has an empty version, which brings back the choice of the newest one.
  m.selections["a"] = ModSelection{};
  m.selections["a"].enabled = true;
  EXPECT_TRUE(m.feature_enabled("a", "legacy"));
  EXPECT_EQ(m.selected_feature("f", "g")->name, "G");
  EXPECT_FALSE(m.feature_enabled("f", "f"));
  // This changes the manifest data in memory, so another scan would undo it. No selection exists
  // for package f yet, so the default decides.
  m.packages["f"]["1.0.0"].features[0].default_enabled = true;
  EXPECT_TRUE(m.feature_enabled("f", "f"));  // untouched: the manifest default
  EXPECT_EQ(m.feature_option_value("f", "f", "m"), "5");
  // "stale" is no integer from 0 to 10, yet the query hands it back as stored. Queries do not
  // check values, so a caller must not take the result for a valid one.
  m.selections["f"].features["f"].values["m"] = "stale";
  EXPECT_EQ(m.feature_option_value("f", "f", "m"), "stale");
  EXPECT_EQ(m.feature_resource_path("f", "f", "art"), fs::path());
  m.selections["f"].features["f"].resources["art"] = "/x/y.png";
  EXPECT_EQ(m.feature_resource_path("f", "f", "art"), fs::path("/x/y.png"));
  // Queries must look up without operator[], which would add an empty selection for an unknown
  // package.
  const size_t before = m.selections.size();
  (void)m.feature_enabled("nobody", "f");
  EXPECT_EQ(m.selections.size(), before);

  // Packages and selections both belong to a root, so changing it drops them; scan and load_state
  // have to run again for the new one.
  m.set_root(root / "other");
  EXPECT_TRUE(m.packages.empty());
  EXPECT_TRUE(m.selections.empty());
}

TEST(ModManager, StateRoundTripsHostileTextExactly) {
  const fs::path root = fresh_dir("mods");
  install(root, legacy("leg", "1.0.0"), "leg", "1.0.0");
  install(root, with_features("feat", "1.0.0"), "feat", "1.0.0");
  ModPackageManager m(root);
  ASSERT_TRUE(m.scan(nullptr));
  // Quote, backslash, line feed, carriage return, tab and two other control characters (0x01 and
  // 0x7f) would break a TOML string or change in it if written raw.
  const std::string hostile = "q\"b\\s\nl\rc\x01t\tz\x7f";
  ModSelection& leg = m.selections["leg"];
  leg.enabled = true;
  leg.version = "1.0.0";
  // The dot in "a.b" matters: written as a bare key, TOML would read it as a table a holding a key
  // b.
  leg.values = {{"a.b", hostile}, {"plain", "1"}};
  ModFeatureSelection& f = m.selections["feat"].features["f"];
  // The order is enabled, has_enabled, values, resources.
  f = {true, true, {{"n", "3"}, {"a.b", hostile}}, {{"art", "/p/\"x\\y\n"}}};
  m.selections["feat"].features["g"] = {false, true, {}, {}};
  // Choices for a package that is not installed must survive a save, or removing a package for a
  // while would lose its settings.
  m.selections["ghost"].version = "9.9.9";  // not installed: id and version only
  m.selections["ghost"].features["h"] = {true, false, {}, {}};

  std::string error;
  ASSERT_TRUE(m.save_state(&error)) << error;
  const std::string first = read_text(root / "state.toml");
  // Every JSON-style control escape reads back in any TOML reader.
  std::istringstream is(first);
  EXPECT_NO_THROW((void)toml::parse(is, "state.toml"));

  // load_state replaces m.selections, so the values to compare with are copied first.
  const ModSelectionMap saved = m.selections;
  ASSERT_TRUE(m.load_state(&error)) << error;
  EXPECT_EQ(m.selections.at("leg").values, saved.at("leg").values);
  EXPECT_TRUE(m.selections.at("leg").enabled);
  EXPECT_EQ(m.selections.at("leg").version, "1.0.0");
  const ModFeatureSelection& was = saved.at("feat").features.at("f");
  EXPECT_EQ(m.selections.at("feat").features.at("f").values, was.values);
  EXPECT_EQ(m.selections.at("feat").features.at("f").resources, was.resources);
  EXPECT_FALSE(m.selections.at("feat").features.at("g").enabled);
  EXPECT_EQ(m.selections.at("ghost").version, "9.9.9");
  EXPECT_TRUE(m.selections.at("ghost").features.at("h").has_enabled);

  // Saving what was just loaded must give the same bytes, so loading loses nothing the file holds
  // and the order of the tables is stable.
  ASSERT_TRUE(m.save_state(&error)) << error;
  EXPECT_EQ(read_text(root / "state.toml"), first);  // byte-identical rewrite
  for (const auto& e : fs::directory_iterator(root))  // no temporary left behind
    EXPECT_FALSE(e.path().filename().string().starts_with("state.toml.tmp")) << e.path();
}

TEST(ModManager, StateLayoutAsWritten) {
  const fs::path root = fresh_dir("mods");
  install(root, legacy("leg", "1.2.0"), "leg", "1.2.0");
  install(root, legacy("leg", "1.10.0"), "leg", "1.10.0");
  install(root, with_features("feat", "1.0.0"), "feat", "1.0.0");
  ModPackageManager m(root);
  // Nothing is selected yet, so the file holds the format line alone.
  ASSERT_TRUE(m.save_state(nullptr));
  EXPECT_EQ(read_text(root / "state.toml"), "format_version = 2\n");

  ASSERT_TRUE(m.scan(nullptr));
  m.selections["feat"].enabled = true;  // not written: the package has features
  m.selections["feat"].features["g"].resources["art"] = "/a";  // has_enabled false: the default
  // Index 1 is g. With no explicit choice the default is what gets written, so the file says
  // enabled = true although the stored flag is false.
  m.packages["feat"]["1.0.0"].features[1].default_enabled = true;
  m.selections["leg"].enabled = false;
  ASSERT_TRUE(m.save_state(nullptr));
  // Package tables come first, then features, both in id order. The leg table has no version line,
  // because no version was chosen, even though two are installed. The resources table belongs to
  // the [[feature]] just before it, so it has to follow directly.
  EXPECT_EQ(read_text(root / "state.toml"),
            "format_version = 2\n"
            "\n[[package]]\nid = \"feat\"\n"
            "\n[[package]]\nid = \"leg\"\nenabled = false\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"g\"\nenabled = true\n"
            "[feature.resources]\nart = \"/a\"\n");
}

// The enabled value written for each feature: the user's explicit choice
// wins over the manifest default; without one the default of the installed
// feature; without that the stored value. Values and resources go with it.
TEST(ModManager, StateKeepsExplicitFeatureChoicesAndTheirValues) {
  const fs::path root = fresh_dir("mods");
  install(root, with_features("feat", "1.0.0"), "feat", "1.0.0");
  ModPackageManager m(root);
  ASSERT_TRUE(m.scan(nullptr));
  m.packages["feat"]["1.0.0"].features[0].default_enabled = true;  // f on, g off by default
  // Each row stores the enabled flag and whether it was an explicit choice, then the value
  // expected in the file. Feature h is not in the manifest and ghost is not installed, so for
  // these there is no default to consult.
  struct {
    const char* package;
    const char* feature;
    bool enabled, explicit_choice;
    bool written;
  } cases[] = {
      {"feat", "f", false, true, false},    // explicit off beats default on
      {"feat", "g", true, true, true},      // explicit on beats default off
      {"feat", "f", false, false, true},    // no choice: default on
      {"feat", "g", true, false, false},    // no choice: default off
      {"feat", "h", true, false, true},     // not declared: the stored value
      {"ghost", "f", true, false, true},    // not installed: the stored value
      {"ghost", "f", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.package) + "/" + c.feature + (c.enabled ? " on" : " off") +
                 (c.explicit_choice ? " explicit" : ""));
    // Earlier rows would otherwise stay in the map and add their own feature tables to the file.
    m.selections.clear();
    m.selections[c.package].features[c.feature] = {
        c.enabled, c.explicit_choice, {{"n", "7"}, {"c", "hi"}}, {{"art", "/a/b"}}};
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    // The file is read with the TOML library first, so a mistake that save_state and load_state
    // share cannot hide here.
    const toml::value doc = toml::parse((root / "state.toml").string());
    const auto& features = toml::find(doc, "feature").as_array();
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(toml::find<bool>(features[0], "enabled"), c.written);

    ASSERT_TRUE(m.load_state(&error)) << error;
    const ModFeatureSelection& back = m.selections.at(c.package).features.at(c.feature);
    EXPECT_EQ(back.enabled, c.written);
    // Loading marks the flag as an explicit choice even where a default was written. In the third
    // row, off without a choice is written as true and comes back as an explicit on, so a later
    // change of the manifest default no longer reaches it.
    EXPECT_TRUE(back.has_enabled);
    EXPECT_EQ(back.values, (std::map<std::string, std::string>{{"c", "hi"}, {"n", "7"}}));
    EXPECT_EQ(back.resources, (std::map<std::string, std::string>{{"art", "/a/b"}}));
  }
}

TEST(ModManager, LoadStateAcceptsAndRefuses) {
  const fs::path root = fresh_dir("mods");
  const fs::path file = root / "state.toml";
  ModPackageManager m(root);
  std::string error;
  ASSERT_TRUE(m.load_state(&error));  // no file: nothing selected

  // For a package, an enabled or version of the wrong type is ignored, not refused: "yes" leaves
  // it off and 3 leaves the version empty. Booleans and integers among the values become text.
  // Package c has no table of its own; its feature table is enough to create the selection.
  write_text(file,
             "format_version = 2\n"
             "[[package]]\nid = \"a\"\nenabled = \"yes\"\nversion = 3\n"
             "[package.values]\nt = true\nn = -12\ns = \"x\"\n"
             "[[package]]\nid = \"b\"\nenabled = true\n"
             "[[package]]\nid = \"b\"\n"
             "[[feature]]\npackage_id = \"c\"\nid = \"f\"\nenabled = true\nunknown = 1\n");
  ASSERT_TRUE(m.load_state(&error)) << error;
  const ModSelection& a = m.selections.at("a");
  EXPECT_FALSE(a.enabled);
  EXPECT_TRUE(a.version.empty());
  EXPECT_EQ(a.values, (std::map<std::string, std::string>{{"n", "-12"}, {"s", "x"}, {"t", "true"}}));
  EXPECT_FALSE(m.selections.at("b").enabled);  // the later table wins entirely
  EXPECT_TRUE(m.selections.at("c").features.at("f").enabled);

  // This also shows that loading starts from nothing: a, b and c from the file before are gone.
  write_text(file, "format_version = 1\n[[feature]]\npackage_id = \"c\"\nid = \"f\"\nenabled = true\n");
  ASSERT_TRUE(m.load_state(&error));
  EXPECT_TRUE(m.selections.empty());  // version 1 has no feature tables

  // The fault in a row is meant to be the first one met. A feature must have enabled, though a
  // package may leave it out, and the fraction 1.5 is refused as a value although integers are
  // accepted.
  struct {
    const char* text;
    const char* message;  // empty: the TOML library's own text
  } refused[] = {
      {"format_version = 3\n", "unsupported state format_version"},
      {"x = 1\n", ""},
      {"format_version = 2\n[[package]]\nid = \"My-Mod\"\n", "invalid state package id"},
      {"format_version = 2\n[[package]]\nid = \"a\"\n[package.values]\nv = 1.5\n",
       "state option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
       "[feature.values]\nv = [1]\n",
       "state feature option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n",
       "invalid state feature identity"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", ""},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
       "[feature.resources]\nArtwork = \"/x\"\n",
       "invalid state feature resource id"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
       "[feature.resources]\nartwork = 5\n",
       "state feature resource paths must be strings"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    write_text(file, r.text);
    EXPECT_FALSE(m.load_state(&error));
    const std::string prefix = file.string() + ": ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // Where the text is the library's own, the check stops at the file name in front of it.
    if (*r.message) EXPECT_EQ(error, prefix + r.message);
  }
}

TEST(ModManager, SaveStateRefusesWhatTomlCannotHoldAndKeepsTheOldFile) {
  const fs::path root = fresh_dir("mods");
  ModPackageManager m(root);
  m.selections["a"].enabled = true;
  ASSERT_TRUE(m.save_state(nullptr));
  const std::string old = read_text(root / "state.toml");
  // The bytes 0xFF and 0xFE never occur in UTF-8, and a TOML file must be UTF-8. The text has to
  // be checked before the old file is replaced, which the comparison below confirms.
  m.selections["a"].features["f"].resources["art"] = "/bad/\xff\xfe";
  std::string error;
  EXPECT_FALSE(m.save_state(&error));
  EXPECT_EQ(error, "state text is not valid UTF-8 for package a");
  EXPECT_EQ(read_text(root / "state.toml"), old);

  // This needs the state.toml saved above: a folder cannot be created below a regular file, so the
  // save fails before it writes anything.
  ModPackageManager blocked(root / "state.toml" / "sub");  // the root is below a file
  EXPECT_FALSE(blocked.save_state(&error));
  EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
}

TEST(ModManager, BuiltinResolverRegistry) {
  // The registry is shared by the whole process, so it is emptied here to get a known start and
  // again at the end to leave nothing for other tests.
  mod_clear_builtin_resolvers_for_tests();
  // The two resolvers differ in their result alone, so calling the registered one tells which of
  // them was kept.
  auto first = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                  std::vector<ModResolution::Write>&, std::vector<std::string>&) { return true; };
  auto second = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                   std::vector<ModResolution::Write>&, std::vector<std::string>&) { return false; };
  EXPECT_TRUE(mod_register_builtin_resolver("speed", first));
  EXPECT_FALSE(mod_register_builtin_resolver("speed", second));
  // Capital letters are refused in a resolver name, as they are in package and feature ids.
  EXPECT_FALSE(mod_register_builtin_resolver("Speed", first));
  EXPECT_FALSE(mod_register_builtin_resolver("other", nullptr));
  ASSERT_EQ(builtin_resolvers().size(), 1u);
  ModPackage p;
  ModSelection s;
  std::map<std::string, const ModPackage*> active;
  ModSelectionMap sel;
  ModBuiltinResolverContext ctx{active, sel};
  std::vector<ModResolution::Write> w;
  std::vector<std::string> msgs;
  EXPECT_TRUE(builtin_resolvers().at("speed")(p, s, ctx, w, msgs));  // the first one stays
  mod_clear_builtin_resolvers_for_tests();
  EXPECT_TRUE(builtin_resolvers().empty());
}
