// Rules every part of the mod package subsystem agrees on: ids, versions,
// option values, conditions, constraints and the effective state of a
// selection. Pure functions of their arguments.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "mods/mod_package.h"

namespace KorvalithV4 {

// Package, feature, option, resource, plugin and resolver ids: 1 to 96 bytes
// of a-z, 0-9, '-', '.', '_', neither first nor last a '.'.
bool valid_id(const std::string& text);

struct SemanticVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;
  bool valid = false;
};

// MAJOR.MINOR.PATCH with an optional "-" pre-release made of dot-separated
// identifiers of [0-9A-Za-z-]; no build metadata.
SemanticVersion parse_semver(const std::string& text);
// Sign gives the order; texts that do not parse compare byte-wise.
int compare_semver(const std::string& a, const std::string& b);
// Constraint forms: "" or "*", ">=", "<=", ">", "<", "^", else exact text.
bool version_satisfies(const std::string& version, const std::string& constraint);

// Decimal text that prints back to itself ("42", "-7"; not "+1", "01", "-0").
bool parse_canonical_int64(const std::string& text, int64_t& value);
bool valid_option_value(const ModOption& option, const std::string& value);

// The stored selection of an id, or a default one (nothing chosen).
const ModSelection& selection_or_default(const ModSelectionMap& selections, const std::string& id);
// A package that declares no features: its only feature is "legacy".
bool legacy_style(const ModPackage* package);

// The installed version a selection refers to: the pinned one, else the
// highest by compare_semver (first in key order among equals). Null when none.
const ModPackage* find_selected(const ModPackageTable& packages, const std::string& id,
                                const ModSelection& selection);
bool is_feature_enabled(const ModPackage& package, const ModSelection& selection,
                        const ModFeature& feature);
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection);
// Stored value of the option in the feature's selection, else the manifest
// default, else "".
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);
std::filesystem::path effective_resource_path(const ModPackage& package,
                                              const ModSelection& selection,
                                              const std::string& feature_id,
                                              const std::string& resource_id);

// Every listed option of the feature holds exactly its required text.
bool conditions_match(const ModPackage& package, const ModSelection& selection,
                      const std::string& feature_id, const ModConditions& conditions);

using ModValueLookup = std::function<std::string(const std::string& option_id)>;
// An ordered_integer constraint over the values the lookup gives.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const ModValueLookup& value_of, std::string* message);
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message);
// The first unsatisfied constraint in manifest order names its feature and
// message; the out-parameters are untouched when all hold.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failed_feature, std::string* message);

}  // namespace KorvalithV4
