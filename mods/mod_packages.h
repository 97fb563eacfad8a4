// The mod package manager: installed package versions under the mods root,
// the user's selections, and the operations that read, edit, persist and
// install them. Operations return bool and, on failure, store one message
// (lower case, no final stop) through their optional error pointer.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_resolution.h"

namespace KorvalithV4 {

class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path root);

  // A new root forgets every package and selection; scan and load_state follow.
  void set_root(std::filesystem::path root);

  // Read-only queries on the version each selection refers to; none of them
  // creates a selection entry.
  const ModPackage* selected_package(const std::string& id) const;
  const ModFeature* selected_feature(const std::string& id, const std::string& feature) const;
  bool feature_enabled(const std::string& id, const std::string& feature) const;
  std::filesystem::path feature_resource_path(const std::string& id, const std::string& feature,
                                              const std::string& resource) const;
  std::string feature_option_value(const std::string& id, const std::string& feature,
                                   const std::string& option) const;

  // Reads and validates one manifest.toml completely; on failure the error
  // is the manifest path, ": " and the first fault. Never throws.
  static bool read_manifest(const std::filesystem::path& manifest, ModPackage& package,
                            std::string* error);

  // Rebuilds `packages` from <root>/packages/<id>/<version>/manifest.toml.
  bool scan(std::string* error = nullptr);
  // Replaces `selections` with <root>/state.toml (missing: nothing selected).
  bool load_state(std::string* error = nullptr);
  // Writes `selections` to <root>/state.toml atomically.
  bool save_state(std::string* error = nullptr) const;

  // Selection editing: each applies the whole change or none of it.
  bool set_enabled(const std::string& id, bool enabled, std::string* error = nullptr);
  bool select_version(const std::string& id, const std::string& version,
                      std::string* error = nullptr);
  bool set_option(const std::string& id, const std::string& option, const std::string& value,
                  std::string* error = nullptr);
  bool set_feature_enabled(const std::string& id, const std::string& feature, bool enabled,
                           std::string* error = nullptr);
  bool set_feature_option(const std::string& id, const std::string& feature,
                          const std::string& option, const std::string& value,
                          std::string* error = nullptr);
  bool set_feature_resource_path(const std::string& id, const std::string& feature,
                                 const std::string& resource, const std::filesystem::path& path,
                                 std::string* error = nullptr);
  // Deletes an installed version that nothing enabled uses.
  bool remove_version(const std::string& id, const std::string& version,
                      std::string* error = nullptr);

  // Some package the selections switch on can use the stock disc's SHA-256:
  // a target that names one, or a chosen feature that changes the disc
  // (disc writes, overlays, a derived disc), whose plan is keyed on the
  // stock image it was made for. Without one the disc need not be read.
  bool selection_uses_disc_digest() const;

  // Turns the selections into a plan for this game, executable and disc
  // image. Never throws: problems are messages in the result.
  ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                        const std::string& disc_sha256) const;

  // Installs a ZIP package into packages/<id>/<version>.
  bool install_archive(const std::filesystem::path& archive, std::string* installed_id,
                       std::string* installed_version, std::string* error);

  std::filesystem::path root;
  ModPackageTable packages;
  ModSelectionMap selections;
  // The selections as state.toml holds them (after load_state or a save
  // through save_state_if_changed): what need not be written again.
  ModSelectionMap recorded;

  // A package version whose manifest the last scan could not read: its
  // folder names and the reader's message.
  struct SkippedManifest {
    std::string id, version, error;
  };
  std::vector<SkippedManifest> skipped_manifests;

  // save_state only when the selections differ from what the file holds.
  // `written` (when given) tells whether a write was made.
  bool save_state_if_changed(std::string* error = nullptr, bool* written = nullptr);
};

// read_manifest over text already in memory; `manifest` names the file in
// messages and gives the package directory.
bool read_manifest_text(const std::string& text, const std::filesystem::path& manifest,
                        ModPackage& package, std::string* error);

// install_archive over archive bytes already in memory; `name`, when not
// empty, names the archive where a message says which limit it breaks.
bool install_archive_bytes(ModPackageManager& manager, const std::vector<uint8_t>& archive,
                           std::string* installed_id, std::string* installed_version,
                           std::string* error, const std::string& name = "");

}  // namespace KorvalithV4
