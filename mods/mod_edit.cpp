// Selection editing: switching packages and features, pinning versions,
// option values, resource files and removing versions. Feature changes pull
// in what they require and switch off what stops being satisfied.
#include <set>

#include "config/toml_util.h"
#include "mods/mod_packages.h"
#include "mods/mod_rules.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

// Returns false so that callers can report and leave in one statement; a null error just drops the
// message.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// Switches on every feature that `feature` requires, with the required option
// values, recursively; `visiting` cuts requirement cycles.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection,
                                const std::string& feature, std::set<std::string>& visiting,
                                std::string* error) {
  // A feature already on the current path is being handled further up, so meeting it again counts
  // as success. With A requiring B and B requiring A, the walk goes A, B, A and stops there.
  if (!visiting.insert(feature).second) return true;
  for (const ModConstraint& c : package.constraints) {
    if (c.kind != ModConstraintKind::requires_feature || c.feature != feature) continue;
    const ModFeature* required = find_feature(package, c.requires_feature);
    // An implicit feature has no switch of its own to turn on, so requiring one is refused like an
    // unknown id.
    if (!required || required->implicit) {
      visiting.erase(feature);
      return fail(error, feature + ": has an invalid feature requirement");
    }
    ModFeatureSelection& entry = selection.features[required->id];
    entry.enabled = true;
    entry.has_enabled = true;
    // Overwrites a value already chosen. If two requirements ask for different values the later
    // one stays, and the constraint check in commit_selection judges the result.
    if (!c.requires_option.empty()) entry.values[c.requires_option] = c.requires_value;
    if (!apply_feature_requirements(package, selection, required->id, visiting, error)) {
      visiting.erase(feature);
      return false;
    }
  }
  // Leaving the set holds only the current path, so a feature reached by two separate routes is
  // walked both times and not mistaken for a cycle.
  visiting.erase(feature);
  return true;
}

// Passes until nothing changes; every change switches a feature off, so the
// passes end.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection) {
  // One pass is not enough when a dependent is listed before what it needs. Say C needs B, B needs
  // A, and A goes off: pass one may see C satisfied and then drop B, pass two drops C, and pass
  // three changes nothing and ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (const ModConstraint& c : package.constraints) {
      if (c.kind != ModConstraintKind::requires_feature) continue;
      const ModFeature* own = find_feature(package, c.feature);
      // Skipping features that are already off is what lets the loop end; otherwise an unsatisfied
      // one would set changed on every pass.
      if (!own || own->implicit || !is_feature_enabled(package, selection, *own)) continue;
      if (runtime_constraint_satisfied(package, selection, c, nullptr)) continue;
      ModFeatureSelection& entry = selection.features[own->id];
      entry.enabled = false;
      entry.has_enabled = true;
      changed = true;
    }
  }
}

// Stores `copy` when the package's constraints hold under it.
bool commit_selection(const std::string& id, const std::string& feature,
                      const ModPackage& package, ModSelection& stored, ModSelection&& copy,
                      std::string* error) {
  std::string failed, message;
  // On failure the stored selection is untouched, so a refused edit leaves no half-applied
  // requirements. The message names the feature at fault, or the edited one if none was reported.
  if (!package_constraints_satisfied(package, copy, &failed, &message))
    return fail(error, id + "/" + (failed.empty() ? feature : failed) + ": " + message);
  stored = std::move(copy);
  return true;
}

}  // namespace

bool ModPackageManager::set_enabled(const std::string& id, bool enabled, std::string* error) {
  if (packages.find(id) == packages.end()) return fail(error, "package is not installed");
  const ModPackage* p = selected_package(id);
  if (!p) return fail(error, "package/version is not installed");
  if (!legacy_style(p)) return fail(error, "feature-style packages must be enabled per feature");
  // Reached only after the checks, because indexing creates a missing entry.
  selections[id].enabled = enabled;
  return true;
}

bool ModPackageManager::select_version(const std::string& id, const std::string& version,
                                       std::string* error) {
  auto it = packages.find(id);
  if (it == packages.end() || it->second.find(version) == it->second.end())
    return fail(error, "package version is not installed");
  // Only the version changes here. Switches, option values and resource paths keep what was stored
  // before, and no constraint is checked.
  selections[id].version = version;
  return true;
}

bool ModPackageManager::set_option(const std::string& id, const std::string& option,
                                   const std::string& value, std::string* error) {
  const ModPackage* p = selected_package(id);
  if (!p) return fail(error, "package/version is not installed");
  if (!legacy_style(p)) return fail(error, "feature-style package options must name a feature");
  // Options of such a package are declared under the feature name "legacy", but the value is
  // stored on the selection itself, not under a feature.
  const ModOption* o = find_option(*p, "legacy", option);
  if (!o) return fail(error, "unknown package option");
  if (!valid_option_value(*o, value)) return fail(error, "invalid option value");
  selections[id].values[option] = value;
  return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& id, const std::string& feature,
                                            bool enabled, std::string* error) {
  const ModPackage* p = selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  if (!f || f->implicit) return fail(error, "unknown package feature");
  ModSelection& stored = selections[id];
  // The edit is made on a copy, since the requirement walk can fail after it has already switched
  // some features on.
  ModSelection copy = stored;
  if (enabled) {
    std::set<std::string> visiting;
    if (!apply_feature_requirements(*p, copy, feature, visiting, error)) return false;
  }
  ModFeatureSelection& entry = copy.features[feature];
  entry.enabled = enabled;
  entry.has_enabled = true;
  // Switching off takes dependents along instead of refusing. Switching on does not cascade, so a
  // broken constraint is reported by commit_selection.
  if (!enabled) cascade_unsatisfied_feature_requirements(*p, copy);
  return commit_selection(id, feature, *p, stored, std::move(copy), error);
}

bool ModPackageManager::set_feature_option(const std::string& id, const std::string& feature,
                                           const std::string& option, const std::string& value,
                                           std::string* error) {
  const ModPackage* p = selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  const ModOption* o = f && !f->implicit ? find_option(*p, feature, option) : nullptr;
  if (!o) return fail(error, "unknown feature option");
  if (!valid_option_value(*o, value)) return fail(error, "invalid feature option value");
  ModSelection& stored = selections[id];
  ModSelection copy = stored;
  copy.features[feature].values[option] = value;
  // A requirement may demand a particular option value. If B needs A with mode "x" and mode
  // becomes "y", B is switched off here before the constraints are checked.
  cascade_unsatisfied_feature_requirements(*p, copy);
  return commit_selection(id, feature, *p, stored, std::move(copy), error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& id,
                                                  const std::string& feature,
                                                  const std::string& resource,
                                                  const fs::path& path, std::string* error) {
  const ModPackage* p = selected_package(id);
  const ModResource* r = nullptr;
  if (p) {
    for (const ModResource& x : p->resources) {
      // Both must match, so two features may use the same resource id.
      if (x.feature == feature && x.id == resource) {
        r = &x;
        break;
      }
    }
  }
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  if (!r || !f || f->implicit) return fail(error, "unknown feature resource");
  if (path.empty()) return fail(error, "resource path is empty");
  // state.toml is UTF-8 text; a path it cannot hold is refused here.
  if (!valid_utf8(path.string())) return fail(error, "resource path is not valid UTF-8");
  std::error_code ec;
  // Links are followed, and the error_code overload does not throw. A missing path is neither a
  // directory nor a regular file, so the tests below refuse it.
  const fs::file_status st = fs::status(path, ec);
  if (r->format == "directory" || r->format == "folder") {
    if (!fs::is_directory(st)) return fail(error, "selected resource path is not a directory");
  } else if (!fs::is_regular_file(st)) {
    return fail(error, "selected resource path is not a file");
  }
  // Only the path is stored, as given: the file is not copied, and a relative path stays relative.
  selections[id].features[feature].resources[resource] = path.string();
  return true;
}

bool ModPackageManager::remove_version(const std::string& id, const std::string& version,
                                       std::string* error) {
  const ModPackage* chosen = selected_package(id);
  // Blocks only the selected version while one of its features is on; other installed versions can
  // still go.
  if (chosen && chosen->version == version &&
      has_enabled_feature(*chosen, selection_or_default(selections, id)))
    return fail(error, "cannot remove an active package version");
  for (const auto& [other, versions] : packages) {
    if (other == id) continue;
    const ModSelection& s = selection_or_default(selections, other);
    const ModPackage* q = find_selected(packages, other, s);
    if (!q || !has_enabled_feature(*q, s)) continue;
    // Other installed versions are not considered: if an active package accepts both 1.0 and 1.1,
    // neither can be removed while it stays active.
    for (const ModRequirement& d : q->dependencies)
      if (d.id == id && version_satisfies(version, d.version))
        return fail(error, "cannot remove a version required by " + other);
  }
  auto it = packages.find(id);
  if (it == packages.end() || it->second.find(version) == it->second.end())
    return fail(error, "package version is not installed");
  std::error_code ec;
  // Files go before the record, so after a failure the version is still listed and removal can be
  // tried again. A folder that is already gone is no error, and the record is then dropped as
  // usual.
  fs::remove_all(it->second.at(version).directory, ec);
  if (ec) return fail(error, "cannot remove package version: " + ec.message());
  it->second.erase(version);
  // An id without versions must not stay in the map, because set_enabled takes its presence to
  // mean the package is installed. The entry in selections is kept.
  if (it->second.empty()) packages.erase(it);
  return true;
}

}  // namespace KorvalithV4
