// Selection editing: requirement pull-in, cascades, constraint refusals and
// version removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mod_fixture.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Features a, b, c, d: a requires b with q = 2, c requires a, d requires c
// (a chain of three requirements); b owns integer options q (0..5, default
// 0) and lo/hi ordered nondecreasing; a owns boolean option v, resources
// file "art" and folder "dir".
const std::string kEditable = R"(
[[feature]]
id = "a"
name = "A"
[[feature]]
id = "b"
name = "B"
[[feature]]
id = "c"
name = "C"
[[feature]]
id = "d"
name = "D"
[[option]]
feature = "b"
id = "q"
label = "Q"
type = "integer"
min = 0
max = 5
default = 0
[[option]]
feature = "b"
id = "lo"
label = "Low"
type = "integer"
min = 0
max = 9
default = 1
[[option]]
feature = "b"
id = "hi"
label = "High"
type = "integer"
min = 0
max = 9
default = 2
[[option]]
feature = "a"
id = "v"
label = "V"
type = "boolean"
[[resource]]
feature = "a"
id = "art"
label = "Art"
[[resource]]
feature = "a"
id = "dir"
label = "Dir"
format = "folder"
[[constraint]]
feature = "a"
kind = "requires_feature"
requires_feature = "b"
requires_option = "q"
requires_value = "2"
[[constraint]]
feature = "c"
kind = "requires_feature"
requires_feature = "a"
[[constraint]]
feature = "b"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["lo", "hi"]
[[constraint]]
feature = "d"
kind = "requires_feature"
requires_feature = "c"
)";

struct EditFixture : ::testing::Test {
  fs::path root = fresh_dir("mods");
  ModPackageManager m{root};

  void SetUp() override {
    write_text(root / "packages/p/1.0.0/manifest.toml", manifest(5, "", kEditable, "p"));
    write_text(root / "packages/old/1.0.0/manifest.toml",
               manifest(1, "", "[[option]]\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n", "old"));
    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    ASSERT_EQ(m.packages.size(), 2u);
  }
  const ModFeatureSelection& feature(const std::string& id) {
    return m.selections.at("p").features.at(id);
  }
};

}  // namespace

TEST_F(EditFixture, EnablingPullsInRequirementsAndDisablingCascades) {
  std::string error;
  ASSERT_TRUE(m.set_feature_enabled("p", "a", true, &error)) << error;
  EXPECT_TRUE(m.feature_enabled("p", "a"));
  EXPECT_TRUE(m.feature_enabled("p", "b"));
  EXPECT_EQ(m.feature_option_value("p", "b", "q"), "2");
  ASSERT_TRUE(m.set_feature_enabled("p", "c", true, &error)) << error;

  // B off: A loses its requirement, then C loses A in the following pass.
  ASSERT_TRUE(m.set_feature_enabled("p", "b", false, &error)) << error;
  EXPECT_FALSE(m.feature_enabled("p", "a"));
  EXPECT_FALSE(m.feature_enabled("p", "c"));
  EXPECT_TRUE(feature("a").has_enabled);

  // Changing q away from 2 switches A off again and still succeeds.
  ASSERT_TRUE(m.set_feature_enabled("p", "a", true, &error)) << error;
  ASSERT_TRUE(m.set_feature_option("p", "b", "q", "3", &error)) << error;
  EXPECT_FALSE(m.feature_enabled("p", "a"));
  EXPECT_TRUE(m.feature_enabled("p", "b"));

  // Enabling A while B is already on sets q back to 2 all the same.
  ASSERT_TRUE(m.set_feature_enabled("p", "a", true, &error)) << error;
  EXPECT_EQ(m.feature_option_value("p", "b", "q"), "2");
}

TEST_F(EditFixture, RequirementCyclesEndAndBrokenRequirementsChangeNothing) {
  ModPackage& p = m.packages["p"]["1.0.0"];
  ModConstraint back;
  back.feature = "b";
  back.kind = ModConstraintKind::requires_feature;
  back.requires_feature = "a";
  p.constraints.push_back(back);
  std::string error;
  ASSERT_TRUE(m.set_feature_enabled("p", "a", true, &error)) << error;
  EXPECT_TRUE(m.feature_enabled("p", "b"));

  const ModSelection before = m.selections.at("p");
  p.constraints[1].requires_feature = "nothere";  // c requires a feature that does not exist
  EXPECT_FALSE(m.set_feature_enabled("p", "c", true, &error));
  EXPECT_EQ(error, "c: has an invalid feature requirement");
  EXPECT_EQ(m.selections.at("p").features.size(), before.features.size());
  EXPECT_FALSE(m.feature_enabled("p", "c"));
}

TEST_F(EditFixture, ConstraintRefusalsKeepTheStoredValues) {
  std::string error;
  ASSERT_TRUE(m.set_feature_enabled("p", "b", true, &error)) << error;
  ASSERT_TRUE(m.set_feature_option("p", "b", "lo", "4", &error) == false);
  EXPECT_EQ(error, "p/b: Low must be less than or equal to High");
  EXPECT_EQ(m.feature_option_value("p", "b", "lo"), "1");
  EXPECT_FALSE(m.set_feature_option("p", "b", "q", "6", &error));
  EXPECT_EQ(error, "invalid feature option value");
  EXPECT_FALSE(m.set_feature_option("p", "b", "zz", "1", &error));
  EXPECT_EQ(error, "unknown feature option");
  EXPECT_FALSE(m.set_feature_enabled("p", "legacy", true, &error));
  EXPECT_EQ(error, "unknown package feature");
}

TEST_F(EditFixture, PackageLevelOperations) {
  std::string error;
  EXPECT_FALSE(m.set_enabled("nope", true, &error));
  EXPECT_EQ(error, "package is not installed");
  EXPECT_FALSE(m.set_enabled("p", true, &error));
  EXPECT_EQ(error, "feature-style packages must be enabled per feature");
  EXPECT_FALSE(m.set_option("p", "q", "1", &error));
  EXPECT_EQ(error, "feature-style package options must name a feature");
  ASSERT_TRUE(m.set_enabled("old", true, &error));
  EXPECT_TRUE(m.feature_enabled("old", "legacy"));
  EXPECT_FALSE(m.set_option("old", "o", "yes", &error));
  EXPECT_EQ(error, "invalid option value");
  EXPECT_FALSE(m.set_option("old", "x", "true", &error));
  EXPECT_EQ(error, "unknown package option");
  ASSERT_TRUE(m.set_option("old", "o", "true", &error));

  EXPECT_FALSE(m.select_version("p", "2.0.0", &error));
  EXPECT_EQ(error, "package version is not installed");
  EXPECT_EQ(m.selections.count("p"), 0u);
  ASSERT_TRUE(m.select_version("p", "1.0.0", &error));
  m.selections["old"].version = "9.0.0";
  EXPECT_FALSE(m.set_enabled("old", true, &error));
  EXPECT_EQ(error, "package/version is not installed");
}

TEST_F(EditFixture, ResourcePathsAreCheckedByKind) {
  const fs::path file = root / "art.png";
  write_text(file, "png");
  std::string error;
  EXPECT_FALSE(m.set_feature_resource_path("p", "a", "art", root, &error));
  EXPECT_EQ(error, "selected resource path is not a file");
  EXPECT_FALSE(m.set_feature_resource_path("p", "a", "art", root / "none", &error));
  EXPECT_EQ(error, "selected resource path is not a file");
  EXPECT_FALSE(m.set_feature_resource_path("p", "a", "dir", file, &error));
  EXPECT_EQ(error, "selected resource path is not a directory");
  EXPECT_FALSE(m.set_feature_resource_path("p", "a", "art", "", &error));
  EXPECT_EQ(error, "resource path is empty");
  EXPECT_FALSE(m.set_feature_resource_path("p", "a", "art", "/tmp/\xff", &error));
  EXPECT_EQ(error, "resource path is not valid UTF-8");
  EXPECT_FALSE(m.set_feature_resource_path("p", "b", "art", file, &error));
  EXPECT_EQ(error, "unknown feature resource");
  ASSERT_TRUE(m.set_feature_resource_path("p", "a", "art", file, &error)) << error;
  ASSERT_TRUE(m.set_feature_resource_path("p", "a", "dir", root, &error)) << error;
  EXPECT_EQ(m.feature_resource_path("p", "a", "art"), file);
  EXPECT_FALSE(feature("a").has_enabled);  // choosing a file switches nothing on
}

TEST_F(EditFixture, RemoveVersionOnlyWhenNothingEnabledUsesIt) {
  write_text(root / "packages/user/1.0.0/manifest.toml",
             manifest(1, "", "[[dependency]]\nid = \"old\"\n", "user"));
  ASSERT_TRUE(m.scan(nullptr));
  std::string error;
  ASSERT_TRUE(m.set_enabled("old", true, &error));
  EXPECT_FALSE(m.remove_version("old", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove an active package version");
  ASSERT_TRUE(m.set_enabled("old", false, &error));
  ASSERT_TRUE(m.set_enabled("user", true, &error));
  EXPECT_FALSE(m.remove_version("old", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by user");
  ASSERT_TRUE(m.set_enabled("user", false, &error));
  EXPECT_FALSE(m.remove_version("old", "2.0.0", &error));
  EXPECT_EQ(error, "package version is not installed");
  ASSERT_TRUE(m.remove_version("old", "1.0.0", &error)) << error;
  EXPECT_EQ(m.packages.count("old"), 0u);
  EXPECT_FALSE(fs::exists(root / "packages/old/1.0.0"));
}

// With the ordered constraint first and the requirements looked at from the
// top of the chain down ("d requires c", "c requires a", "a requires b"),
// switching b off (or moving its q away from 2) switches a off in one pass,
// c in the next and d in the third; a pass goes on past a constraint of
// another kind and past a feature that is off. Enabling the top pulls in the
// rest of the chain, q included. A feature switched off keeps its values.
TEST_F(EditFixture, CascadeRepeatsUntilAPassChangesNothing) {
  std::vector<ModConstraint>& cs = m.packages["p"]["1.0.0"].constraints;
  auto rank = [](const ModConstraint& c) {
    return c.kind != ModConstraintKind::requires_feature ? 0
           : c.feature == "d"                            ? 1
           : c.feature == "c"                            ? 2
                                                         : 3;
  };
  std::stable_sort(cs.begin(), cs.end(),
                   [&](const ModConstraint& x, const ModConstraint& y) { return rank(x) < rank(y); });
  ASSERT_EQ(cs[0].kind, ModConstraintKind::ordered_integer);
  ASSERT_EQ(cs[1].feature, "d");
  ASSERT_EQ(cs[2].feature, "c");
  ASSERT_EQ(cs[3].feature, "a");
  bool& d_by_default = m.packages["p"]["1.0.0"].features[3].default_enabled;
  ASSERT_EQ(m.packages["p"]["1.0.0"].features[3].id, "d");
  struct {
    const char* name;
    bool (*act)(ModPackageManager&, std::string*);
    const char* top;  // the feature enabled; d is on only through it or by default
    bool d_default, b_after;
  } cases[] = {
      {"b switched off",
       [](ModPackageManager& mm, std::string* e) { return mm.set_feature_enabled("p", "b", false, e); }, "d",
       false, false},
      {"q moved away, d on by default",
       [](ModPackageManager& mm, std::string* e) { return mm.set_feature_option("p", "b", "q", "3", e); }, "c",
       true, true},
      {"b switched off, d off",
       [](ModPackageManager& mm, std::string* e) { return mm.set_feature_enabled("p", "b", false, e); }, "c",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.selections.clear();
    d_by_default = c.d_default;
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled("p", c.top, true, &error)) << error;  // pulls in the rest, then b
    for (const char* f : {"c", "a", "b"}) EXPECT_TRUE(m.feature_enabled("p", f)) << f;
    EXPECT_EQ(m.feature_option_value("p", "b", "q"), "2");
    ASSERT_TRUE(m.set_feature_option("p", "a", "v", "true", &error)) << error;
    ASSERT_TRUE(c.act(m, &error)) << error;
    EXPECT_FALSE(m.feature_enabled("p", "a"));
    EXPECT_FALSE(m.feature_enabled("p", "c")) << "the second pass switches c off";
    EXPECT_FALSE(m.feature_enabled("p", "d")) << "the third pass switches d off";
    EXPECT_EQ(m.feature_enabled("p", "b"), c.b_after);
    EXPECT_EQ(m.feature_option_value("p", "a", "v"), "true") << "a switched off keeps its values";
  }
}

// Options of the same id in two features stay apart; an option is never found
// through a feature that does not own it.
TEST(ModPackageQueries, FindOptionLooksOnlyInTheFeatureAsked) {
  ModPackage p;
  std::string error;
  ASSERT_TRUE(read_in(fresh_dir("opt"),
                      manifest(5, "", kFeatures +
                                          "[[option]]\nfeature = \"g\"\nid = \"n\"\nlabel = \"GN\"\n"
                                          "type = \"integer\"\nmin = 20\nmax = 30\ndefault = 25\n"),
                      p, &error))
      << error;
  struct {
    const char* feature;
    const char* option;
    const char* label;  // empty: not found
  } cases[] = {
      {"f", "n", "N"}, {"g", "n", "GN"}, {"f", "m", "M"}, {"g", "m", ""},
      {"g", "b", ""},  {"legacy", "n", ""}, {"h", "n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.feature) + "/" + c.option);
    const ModOption* o = find_option(p, c.feature, c.option);
    if (*c.label == 0) {
      EXPECT_EQ(o, nullptr);
    } else {
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->label, c.label);
      EXPECT_EQ(o->feature, c.feature);
    }
  }
}

TEST_F(EditFixture, FeatureOptionsOfAnotherFeatureAreUnknown) {
  std::string error;
  EXPECT_FALSE(m.set_feature_option("p", "a", "q", "2", &error));  // q belongs to b
  EXPECT_EQ(error, "unknown feature option");
  EXPECT_EQ(m.selections.count("p") ? m.selections.at("p").features.count("a") : 0u, 0u);
}
