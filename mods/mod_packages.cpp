// The package manager's state, its read-only queries, the package scan and
// the registry of built-in resolvers.
#include "mods/mod_packages.h"

#include "mods/mod_rules.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

// Directory test that follows links; a dangling link is no folder and no
// error, any other failure lands in the shared error code.
bool is_dir(const fs::directory_entry& e, std::error_code& ec) {
  const fs::file_status st = e.status(ec);
  if (st.type() == fs::file_type::not_found) ec.clear();
  return !ec && fs::is_directory(st);
}

}  // namespace

ModPackageManager::ModPackageManager(fs::path r) : root(std::move(r)) {}

// Everything loaded under the old root is dropped. Packages come back only with the next scan(),
// which does not refill selections or recorded.
void ModPackageManager::set_root(fs::path r) {
  root = std::move(r);
  packages.clear();
  selections.clear();
  recorded.clear();
  skipped_manifests.clear();
}

// The other queries start here, so they all work on the same chosen version. Do not keep the
// pointer across scan() or set_root(), which clear the table.
const ModPackage* ModPackageManager::selected_package(const std::string& id) const {
  return find_selected(packages, id, selection_or_default(selections, id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& id,
                                                      const std::string& feature) const {
  const ModPackage* p = selected_package(id);
  return p ? find_feature(*p, feature) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& id, const std::string& feature) const {
  const ModPackage* p = selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  // f can be non-null only when p is, so this one test covers both dereferences; an unknown
  // package or feature counts as disabled.
  return f && is_feature_enabled(*p, selection_or_default(selections, id), *f);
}

fs::path ModPackageManager::feature_resource_path(const std::string& id,
                                                  const std::string& feature,
                                                  const std::string& resource) const {
  const ModPackage* p = selected_package(id);
  if (!p) return {};
  return effective_resource_path(*p, selection_or_default(selections, id), feature, resource);
}

std::string ModPackageManager::feature_option_value(const std::string& id,
                                                    const std::string& feature,
                                                    const std::string& option) const {
  const ModPackage* p = selected_package(id);
  // Only the package is checked here; the feature and option ids go on to effective_option_value
  // as given.
  if (!p) return {};
  return effective_option_value(*p, selection_or_default(selections, id), feature, option);
}

// Rebuilds the table from root/packages/<id>/<version>/manifest.toml and leaves selections alone.
// A false return can leave the table partly filled with the packages read before the failure.
bool ModPackageManager::scan(std::string* error) {
  packages.clear();
  skipped_manifests.clear();
  const fs::path dir = root / "packages";
  std::error_code ec;
  if (!fs::exists(fs::status(dir, ec)) || ec) return true;  // nothing installed yet

  // One error code for both walks: an error ends the inner walk and the
  // outer one at its next step.
  std::error_code walk;
  const fs::directory_iterator end;
  for (fs::directory_iterator ids(dir, walk); !walk && ids != end; ids.increment(walk)) {
    const bool id_dir = is_dir(*ids, walk);
    // Leave at once on an error: continue would run increment(walk), and a successful step clears
    // the code, losing the failure.
    if (walk) break;
    if (!id_dir) continue;
    for (fs::directory_iterator vers(ids->path(), walk); !walk && vers != end;
         vers.increment(walk)) {
      const bool version_dir = is_dir(*vers, walk);
      if (walk) break;
      if (!version_dir) continue;
      const fs::path manifest = vers->path() / "manifest.toml";
      // A missing manifest is not an error for exists(), so such a folder is simply passed over.
      const bool present = fs::exists(manifest, walk);
      if (walk) break;
      if (!present) continue;
      ModPackage package;
      std::string why;
      if (!read_manifest(manifest, package, &why)) {
        // That version is hidden; the reason is kept for the start-up to say.
        skipped_manifests.push_back(
            {ids->path().filename().string(), vers->path().filename().string(), why});
        continue;
      }
      // Unlike an unreadable manifest, a mismatch stops the whole scan. A manifest under
      // packages/foo/1.2 must declare id foo and version 1.2, so the table keys always agree with
      // the folders.
      if (ids->path().filename().string() != package.id ||
          vers->path().filename().string() != package.version) {
        if (error) *error = "package path does not match manifest id/version: " + manifest.string();
        return false;
      }
      // The key gets its own copy because package is moved into the map in the same call;
      // package.id is read before that move happens.
      std::string version = package.version;
      packages[package.id].emplace(std::move(version), std::move(package));
    }
    // Without this, the outer increment could overwrite an error from the inner walk and the scan
    // would report success.
    if (walk) break;
  }
  if (walk) {
    if (error) *error = "cannot scan packages: " + walk.message();
    return false;
  }
  return true;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers() {
  // Built on the first call, so registration also works during static initialisation, whatever
  // order the source files are initialised in.
  static std::map<std::string, ModBuiltinResolver> registry;
  return registry;
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver) {
  if (!valid_id(id) || !resolver) return false;
  // The first registration of an id wins; a second one returns false and leaves the earlier
  // resolver in place.
  return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

// Emptying the registry lets a test register an id again, which emplace would otherwise refuse.
void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace KorvalithV4
