// The mod package manager: installed package versions under the mods root,
// the user's selections, and the manifest reader that fills them.
// Operations return bool and, on failure, store one message through their
// optional error pointer.
#pragma once
#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace KorvalithV4 {

class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path root);

  // Reads and validates one manifest.toml completely; on failure the error
  // is the manifest path, ": " and the first fault. Never throws.
  static bool read_manifest(const std::filesystem::path& manifest, ModPackage& package,
                            std::string* error);

  std::filesystem::path root;
  ModPackageTable packages;
  ModSelectionMap selections;
};

// read_manifest over text already in memory; `manifest` names the file in
// messages and gives the package directory.
bool read_manifest_text(const std::string& text, const std::filesystem::path& manifest,
                        ModPackage& package, std::string* error);

}  // namespace KorvalithV4
