// Mod package data model: what one manifest.toml describes, and the user's
// choice for one package. Plain value types; a record owns all its members.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace KorvalithV4 {

enum class ModPatchTarget : uint32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModValueEncoding : uint32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : uint32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };
enum class ModOptionType : uint32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : uint32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModOrderDirection : uint32_t { nondecreasing = 0, nonincreasing = 1 };

using ModBytes = std::vector<uint8_t>;
// Option id -> required value, in byte order of the ids.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
  std::string name;
  std::string url;
};

struct ModTarget {
  std::string game_id;
  std::string exe_sha256;
  std::string disc_sha256;
};

struct ModRequirement {
  std::string id;
  std::string version = "*";
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  bool default_enabled = false;
  bool hidden = false;
  bool implicit = false;  // the "legacy" feature of a package without [[feature]]
};

struct ModChoice {
  std::string value;
  std::string label;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  ModOptionType type = ModOptionType::boolean;
  std::string default_value;  // the manifest's "default", as value text
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModChoice> choices;
  std::string disabled_by;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";
  bool required = false;
};

struct ModConstraint {
  std::string feature;
  ModConstraintKind kind = ModConstraintKind::ordered_integer;
  ModOrderDirection direction = ModOrderDirection::nondecreasing;
  std::vector<std::string> options;
  std::string requires_feature;
  std::string requires_option;
  std::string requires_value;
};

struct ModPatchField {
  uint64_t offset = 0;
  ModBytes replace;    // literal field
  std::string option;  // dynamic field
  ModValueEncoding encoding = ModValueEncoding::u8;
  int64_t addend = 0;
};

struct ModPatch {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::main_exe;
  uint64_t address = 0;
  ModBytes expected;
  ModBytes replace;
  std::string option;
  ModValueEncoding encoding = ModValueEncoding::u8;
  uint64_t offset = 0;
  int64_t addend = 0;
  bool omit_when_default = false;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
  int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  int64_t order = 0;
};

struct ModOverlay {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::disc_raw;
  uint64_t offset = 0;
  std::filesystem::path file;
  std::string sha256;
  std::string expected_sha256;
  uint64_t size = 0;
  ModConditions conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_feature;
  bool when_feature_enabled = false;
  int64_t order = 0;
};

struct ModPlugin {
  std::string feature;
  std::string id;
  ModConditions conditions;
  int64_t order = 0;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  uint64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
};

struct ModPackage {
  int32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string save_compatibility = "shared";
  std::filesystem::path directory;
  std::vector<ModTarget> targets;
  std::vector<ModRequirement> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
};

// The user's choice for one feature of a package.
struct ModFeatureSelection {
  bool enabled = false;
  bool has_enabled = false;  // while false, the feature's default_enabled applies
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> resources;
  bool operator==(const ModFeatureSelection&) const = default;
};

// The user's choice for one package id.
struct ModSelection {
  bool enabled = false;  // the switch of a package whose only feature is "legacy"
  std::string version;   // pinned version; empty = highest installed
  std::map<std::string, std::string> values;  // options of the "legacy" feature
  std::map<std::string, ModFeatureSelection> features;
  bool operator==(const ModSelection&) const = default;
};

// Installed packages: id -> version text -> package.
using ModPackageTable = std::map<std::string, std::map<std::string, ModPackage>>;
using ModSelectionMap = std::map<std::string, ModSelection>;

// The package's feature with that id, or null.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id);
// The option whose feature and id both match, or null.
const ModOption* find_option(const ModPackage& package, const std::string& feature_id,
                             const std::string& option_id);

// Encoding and predicate names as the manifest writes them.
bool parse_value_encoding(const std::string& name, ModValueEncoding& out);
bool parse_integer_predicate_op(const std::string& name, ModIntegerPredicateOp& out);
// Bytes an encoding spans (1, 2, 4, 8) and the largest value it carries.
uint64_t value_encoding_width(ModValueEncoding e);
uint64_t value_encoding_max(ModValueEncoding e);

// Target names used in messages and the canonical plan text.
const char* patch_target_name(ModPatchTarget t);

}  // namespace KorvalithV4
