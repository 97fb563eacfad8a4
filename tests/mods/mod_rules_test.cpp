// Versions, ids, option values, conditions and constraints.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "mods/mod_rules.h"

using namespace KorvalithV4;

// Checks the text rules that mod packages are judged by, from version strings and ids up to option
// values, conditions and constraints between features. The first tests feed tables of strings to
// the parsing and checking functions, with accepted and refused spellings side by side. The later
// ones start from constrained(), a small package whose defaults a ModSelection then overrides, and
// compare both the verdict and the exact wording of the reason. Each test builds its own data, so
// they can run in any order.
TEST(ModRules, ParseSemver) {
  struct {
    const char* text;
    bool valid;
    int64_t major = 0, minor = 0, patch = 0;
    const char* pre = "";
  } cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"007.0.1-x-y.Z9", true, 7, 0, 1, "x-y.Z9"},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3.", false},
      {"1..3", false},
      {"v1.2.3", false},
      {"1.2.3+build", false},
      {"+1.2.3", false},
      {"1.2. 3", false},
      {"99999999999999999999.0.0", false},
      {"1-2.3.4", false},
      // Pre-release parts are SemVer identifiers, so a version is one folder name.
      {"1.0.0-x/../../../y", false},
      {"1.0.0-rc+1", false},
      {"1.0.0-..", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a.", false},
      {"1.0.0-a\\b", false},
      {"1.0.0-a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SemanticVersion v = parse_semver(c.text);
    EXPECT_EQ(v.valid, c.valid);
    // A refused text is checked for its flag alone; what the number fields then hold is left open.
    if (!c.valid) continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.prerelease, c.pre);
  }
}

TEST(ModRules, CompareSemverAndConstraints) {
  EXPECT_GT(compare_semver("1.10.0", "1.9.9"), 0);
  EXPECT_LT(compare_semver("2.0.0-beta", "2.0.0"), 0);
  // Pre-release text is ordered character by character: '1' is less than '2', so rc.10 sorts
  // before rc.2.
  EXPECT_LT(compare_semver("1.0.0-rc.10", "1.0.0-rc.2"), 0);
  EXPECT_LT(compare_semver("1.0.0-alpha", "1.0.0-beta"), 0);
  EXPECT_EQ(compare_semver("01.0.0", "1.0.0"), 0);
  EXPECT_GT(compare_semver("abc", "1.0.0"), 0);  // text order when a side does not parse

  struct {
    const char* version;
    const char* constraint;
    bool ok;
  } cases[] = {
      {"1.5.0", ">=1.0.0", true},   {"1.5.0", "^1.2.0", true},   {"1.5.0", "^2.0.0", false},
      {"1.5.0", "<1.5.0", false},   {"1.5.0", "1.5.0", true},    {"1.5.0", "=1.5.0", false},
      {"1.5.0", "<=1.5.0", true},   {"1.5.0", ">1.4.9", true},   {"1.9.3", "^1.2.0", true},
      {"2.0.0", "^1.2.0", false},   {"1.1.9", "^1.2.0", false},  {"0.9.0", "^0.2.0", true},
      {"1.0.0", ">=1.0.0", true},   {"1.0.0-beta", ">=1.0.0", false},
      {"1.0", "1.0", true},         {"1.0.0", "1.0", false},     {"junk", "*", true},
      {"junk", "", true},
  };
  // The caret sets a floor and holds the major number: ^1.2.0 takes 1.9.3 but not 1.1.9 or 2.0.0,
  // and ^0.2.0 takes 0.9.0. A constraint without a known operator is compared as text, so 1.0
  // meets 1.0 although neither parses, and =1.5.0 does not match 1.5.0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " vs " + c.constraint);
    EXPECT_EQ(version_satisfies(c.version, c.constraint), c.ok);
  }
}

TEST(ModRules, ValidId) {
  // 96 characters is the longest id accepted; the list below tries 97. Dots may stand inside an id
  // but not at either end.
  for (const std::string& id : std::vector<std::string>{"a", "my-mod_2.1", "7", "a.b", std::string(96, 'x')})
    EXPECT_TRUE(valid_id(id)) << id;
  for (const std::string& id : std::vector<std::string>{"", ".hidden", "mod.", "Mod", "a b", "a/b", std::string(97, 'x'),
                               std::string("\xc3\xa9")})
    EXPECT_FALSE(valid_id(id)) << id;
}

TEST(ModRules, OptionValues) {
  ModOption i;
  i.type = ModOptionType::integer;
  i.min = -10;
  i.max = 10;
  i.step = 5;
  for (const char* v : {"-10", "-5", "0", "5", "10"}) EXPECT_TRUE(valid_option_value(i, v)) << v;
  // 3 is off the step, since 3 - (-10) = 13 is no multiple of 5, and 15 lies on a step but above
  // max. The rest fail on spelling, so that a number has one accepted text.
  for (const char* v : {"3", "-0", "+5", "05", "15", "", " 5", "5 ", "4e2"})
    EXPECT_FALSE(valid_option_value(i, v)) << v;
  // With a step of 0 no value is accepted, not even one inside the range, and nothing may be
  // divided by it.
  i.step = 0;
  EXPECT_FALSE(valid_option_value(i, "0"));

  // The whole 64-bit range: (v - min) must not overflow.
  ModOption wide = i;
  wide.min = INT64_MIN;
  wide.max = INT64_MAX;
  // The copy brought the step of 0 along, which would refuse everything below.
  wide.step = 1;
  EXPECT_TRUE(valid_option_value(wide, std::to_string(INT64_MIN)));
  EXPECT_TRUE(valid_option_value(wide, std::to_string(INT64_MAX)));
  EXPECT_FALSE(valid_option_value(wide, "9223372036854775808"));
  wide.step = 3;  // 2^64 - 1 is divisible by 3
  // The distance is 18446744073709551615, or 3 times 6148914691236517205, so max lies on a step. A
  // signed difference would wrap to -1 and miss it.
  EXPECT_TRUE(valid_option_value(wide, std::to_string(INT64_MAX)));

  // An option whose type is not set is judged as a boolean, which takes lowercase words and no
  // other spelling of yes or no.
  ModOption b;
  for (const char* v : {"True", "1", "yes"}) EXPECT_FALSE(valid_option_value(b, v));
  EXPECT_TRUE(valid_option_value(b, "false"));

  ModOption c;
  c.type = ModOptionType::choice;
  c.choices = {{"low", "Low"}, {"high", "High"}};
  EXPECT_TRUE(valid_option_value(c, "high"));
  EXPECT_FALSE(valid_option_value(c, "medium"));
  EXPECT_FALSE(valid_option_value(c, ""));
}

namespace {

// Feature f (enabled by default) with integer options a, b, c and x; feature
// r (not enabled by default) with option q.
ModPackage constrained() {
  ModPackage p;
  p.features = {{"f", "Feat", "", "", "General", true}, {"r", "", "", "", "General", false}};
  for (const char* id : {"a", "b", "c"}) {
    ModOption o;
    o.feature = "f";
    o.id = id;
    // The label differs from the id so that the expected messages show which of the two was used.
    o.label = std::string("L") + id;
    o.type = ModOptionType::integer;
    o.max = 100;
    o.default_value = "0";
    p.options.push_back(o);
  }
  // Neither r nor q gets a display name, so messages about them fall back to the ids. q ends up at
  // index 3 of the options, which a later test relies on.
  ModOption q;
  q.feature = "r";
  q.id = "q";
  q.type = ModOptionType::integer;
  q.max = 9;
  q.default_value = "1";
  p.options.push_back(q);
  return p;
}

}  // namespace

TEST(ModRules, OrderedConstraintNamesTheFailingPair) {
  ModPackage p = constrained();
  ModConstraint c;
  c.feature = "f";
  c.options = {"a", "b", "c"};
  ModSelection s;
  // The default direction wants values that do not fall. 1 then 3 passes, 3 then 2 fails, so the
  // message names b and c.
  s.features["f"].values = {{"a", "1"}, {"b", "3"}, {"c", "2"}};
  std::string why;
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, c, &why));
  EXPECT_EQ(why, "Lb must be less than or equal to Lc");
  // In the other direction the first pair, 1 then 3, already fails and is the one reported.
  c.direction = ModOrderDirection::nonincreasing;
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, c, &why));
  EXPECT_EQ(why, "La must be greater than or equal to Lb");
  c.options = {"a", "zz"};  // an unknown option is named by its id
  s.features["f"].values["a"] = "fast";
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, c, &why));
  EXPECT_EQ(why, "constraint references a non-integer value");
  // A disabled feature's constraints always hold.
  s.features["f"].has_enabled = true;
  // The entry now counts as an explicit choice and its enabled flag is still off, which outweighs
  // f being on by default. The bad value "fast" is no longer looked at.
  EXPECT_TRUE(runtime_constraint_satisfied(p, s, c, &why));
}

TEST(ModRules, RequiresFeatureMessagesAndPackageWalk) {
  ModPackage p = constrained();
  ModConstraint c;
  c.feature = "f";
  c.kind = ModConstraintKind::requires_feature;
  c.requires_feature = "r";
  ModSelection s;
  std::string why;
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, c, &why));
  EXPECT_EQ(why, "requires r to be enabled");  // an empty name gives way to the id
  s.features["r"] = {true, true, {{"q", "3"}}, {}};
  // With an option and a value set, r being on is not enough: q must also be 2, and it holds 3.
  c.requires_option = "q";
  c.requires_value = "2";
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, c, &why));
  EXPECT_EQ(why, "requires r q = 2");
  p.features[1].name = "Req";
  p.options[3].label = "Q";
  // The package walk reads this copy, so later changes to c would not reach it.
  p.constraints = {c};
  std::string feature;
  EXPECT_FALSE(package_constraints_satisfied(p, s, &feature, &why));
  EXPECT_EQ(feature, "f");
  EXPECT_EQ(why, "requires Req Q = 2");
  s.features["r"].values["q"] = "2";
  // The marker text shows that success leaves the feature name as the caller had it.
  feature = why = "untouched";
  EXPECT_TRUE(package_constraints_satisfied(p, s, &feature, &why));
  EXPECT_EQ(feature, "untouched");
  // Own feature off: satisfied even with the required feature off.
  s.features["f"] = {false, true, {}, {}};
  s.features["r"].enabled = false;
  EXPECT_TRUE(runtime_constraint_satisfied(p, s, c, nullptr));
}

TEST(ModRules, ConditionsCompareTexts) {
  ModPackage p = constrained();
  ModSelection s;
  s.features["f"].values["a"] = "01";
  EXPECT_FALSE(conditions_match(p, s, "f", {{"a", "1"}}));
  // b has no stored value, so its default of "0" is what gets compared.
  EXPECT_TRUE(conditions_match(p, s, "f", {{"a", "01"}, {"b", "0"}}));
  EXPECT_TRUE(conditions_match(p, s, "f", {}));
}
