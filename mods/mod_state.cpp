// state.toml: the user's selections, read at start-up and written back after
// a commit.
#include <stdexcept>

#include "config/toml_util.h"
#include "mods/mod_packages.h"
#include "mods/mod_rules.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

// Thrown for content the reader refuses. It derives from std::runtime_error so that the single
// catch in load_state turns it, like a TOML parse error, into text prefixed with the file path.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Option values are kept as text whatever scalar type the file used.
std::map<std::string, std::string> scalar_values(const toml::value& table, const char* message) {
  std::map<std::string, std::string> out;
  if (!table.contains("values")) return out;
  // An integer 16 becomes "16" and a boolean becomes "true" or "false". A float, date, array or
  // nested table ends in the throw, which fails the load of the whole file, not just this key.
  for (const auto& [key, v] : toml::find(table, "values").as_table()) {
    if (v.is_string())
      out[key] = v.as_string().str;
    else if (v.is_boolean())
      out[key] = v.as_boolean() ? "true" : "false";
    else if (v.is_integer())
      out[key] = std::to_string(v.as_integer());
    else
      throw StateError(message);
  }
  return out;
}

void read_state(const toml::value& root, ModSelectionMap& selections) {
  const int64_t format = toml::find<int64_t>(root, "format_version");
  if (format != 1 && format != 2) throw StateError("unsupported state format_version");
  if (root.contains("package")) {
    for (const toml::value& t : toml::find(root, "package").as_array()) {
      const std::string id = toml::find<std::string>(t, "id");
      if (!valid_id(id)) throw StateError("invalid state package id");
      ModSelection s;
      // A wrong-typed enabled or version is ignored and leaves the ModSelection default in place,
      // whereas a missing or invalid id above rejects the file.
      if (t.contains("enabled") && t.at("enabled").is_boolean()) s.enabled = t.at("enabled").as_boolean();
      if (t.contains("version") && t.at("version").is_string())
        s.version = t.at("version").as_string().str;
      s.values = scalar_values(t, "state option values must be scalar");
      // The assignment replaces the whole selection, so the last of two tables with the same id
      // wins. The feature loop must therefore run after this one, or the features it attached
      // would be dropped.
      selections[id] = std::move(s);
    }
  }
  // Format 1 ends here: feature tables in such a file are ignored.
  if (format != 2 || !root.contains("feature")) return;
  for (const toml::value& t : toml::find(root, "feature").as_array()) {
    const std::string package = toml::find<std::string>(t, "package_id");
    const std::string id = toml::find<std::string>(t, "id");
    if (!valid_id(package) || !valid_id(id)) throw StateError("invalid state feature identity");
    ModFeatureSelection f;
    // Required here, unlike in a package table: toml::find throws when the key is absent or not a
    // boolean. has_enabled then makes save_state write this value instead of the manifest's
    // default.
    f.enabled = toml::find<bool>(t, "enabled");
    f.has_enabled = true;
    f.values = scalar_values(t, "state feature option values must be scalar");
    if (t.contains("resources")) {
      for (const auto& [key, v] : toml::find(t, "resources").as_table()) {
        if (!valid_id(key)) throw StateError("invalid state feature resource id");
        if (!v.is_string()) throw StateError("state feature resource paths must be strings");
        f.resources[key] = v.as_string().str;
      }
    }
    // Creates the package's selection when no package table named it, so a feature entry can stand
    // alone.
    selections[package].features[id] = std::move(f);
  }
}

// Bare when it is letters, digits, '-' and '_' only; anything else quoted so
// that it reads back as one key.
std::string toml_key(const std::string& key) {
  // An empty key starts as not bare and gets quoted. So does "a.b", which TOML would otherwise
  // read as key b inside a table a.
  bool bare = !key.empty();
  for (unsigned char c : key)
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_');
  return bare ? key : toml_quote(key);
}

// The header attaches to the latest [[package]] or [[feature]] element, so this must come after
// that element's own keys; a key written later would fall into this sub-table. Values go out as
// quoted strings, which scalar_values reads back unchanged.
void write_table(std::string& out, const char* header,
                 const std::map<std::string, std::string>& entries) {
  if (entries.empty()) return;
  out += header;
  out += '\n';
  for (const auto& [key, value] : entries) out += toml_key(key) + " = " + toml_quote(value) + "\n";
}

// Every text of a selection must be UTF-8: TOML cannot hold anything else.
bool selection_is_utf8(const std::string& id, const ModSelection& s) {
  auto map_ok = [](const std::map<std::string, std::string>& m) {
    for (const auto& [k, v] : m)
      if (!valid_utf8(k) || !valid_utf8(v)) return false;
    return true;
  };
  if (!valid_utf8(id) || !valid_utf8(s.version) || !map_ok(s.values)) return false;
  for (const auto& [fid, f] : s.features)
    if (!valid_utf8(fid) || !map_ok(f.values) || !map_ok(f.resources)) return false;
  return true;
}

// A selection without a version matches a skipped manifest of its id whatever version that
// manifest has.
bool manifest_skipped(const std::vector<ModPackageManager::SkippedManifest>& skipped,
                      const std::string& id, const ModSelection& s) {
  for (const auto& m : skipped)
    if (m.id == id && (s.version.empty() || s.version == m.version)) return true;
  return false;
}

}  // namespace

// recorded holds the selections as last read from or written to the file. It moves forward only
// after a successful save, so a failed one is tried again on the next call.
bool ModPackageManager::save_state_if_changed(std::string* error, bool* written) {
  if (written) *written = false;
  if (selections == recorded) return true;
  if (!save_state(error)) return false;
  recorded = selections;
  if (written) *written = true;
  return true;
}

bool ModPackageManager::load_state(std::string* error) {
  selections.clear();
  const fs::path path = root / "state.toml";
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  try {
    // Thrown inside the try so that a failed existence check gets the same path prefix as a parse
    // error. A file that is simply absent is a success with no selections.
    if (ec) throw std::runtime_error(ec.message());
    if (!present) return true;
    read_state(parse_toml_file(path), selections);
    recorded = selections;
    return true;
  } catch (const std::exception& e) {
    if (error) *error = path.string() + ": " + e.what();
    return false;
  }
}

bool ModPackageManager::save_state(std::string* error) const {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("cannot create mods directory: " + ec.message());

  std::string out = "format_version = 2\n";
  for (const auto& [id, s] : selections) {
    // The whole text is built before anything is written, so a refusal here leaves the existing
    // state.toml as it was.
    if (!selection_is_utf8(id, s)) return fail("state text is not valid UTF-8 for package " + id);
    out += "\n[[package]]\nid = " + toml_quote(id) + "\n";
    if (!s.version.empty()) out += "version = " + toml_quote(s.version) + "\n";
    // A package whose manifest could not be read keeps its switch and
    // values as they were read, so fixing the manifest brings them back.
    const ModPackage* p = find_selected(packages, id, s);
    // Other packages get only their id and version here; what was chosen for their features
    // follows in the feature tables below.
    if (!legacy_style(p) && !(p == nullptr && manifest_skipped(skipped_manifests, id, s)))
      continue;
    out += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
    write_table(out, "[package.values]", s.values);
  }
  for (const auto& [id, s] : selections) {
    const ModPackage* p = find_selected(packages, id, s);
    for (const auto& [fid, f] : s.features) {
      // Without a recorded choice the manifest's default is written out. The next load reads it as
      // an explicit choice, so a later change of that default no longer affects this feature.
      bool enabled = f.enabled;
      if (!f.has_enabled && p) {
        if (const ModFeature* feature = find_feature(*p, fid)) enabled = feature->default_enabled;
      }
      out += "\n[[feature]]\npackage_id = " + toml_quote(id) + "\nid = " + toml_quote(fid) +
             "\nenabled = " + (enabled ? "true" : "false") + "\n";
      write_table(out, "[feature.values]", f.values);
      write_table(out, "[feature.resources]", f.resources);
    }
  }
  // One rename over the old file: the next start reads either file whole.
  std::string why;
  if (!platform::write_file_atomic(root / "state.toml", out, &why))
    return fail("cannot publish state: " + why);
  return true;
}

}  // namespace KorvalithV4
