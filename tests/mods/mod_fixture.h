// Manifest texts and package folders for the mod package tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mods/mod_packages.h"
#include "tests/config/test_util.h"

namespace mod_test {

using config_test::fresh_dir;
using config_test::read_text;
using config_test::write_text;

// A disc hash every fixture target carries, so overlays may be declared.
inline const std::string kDiscHash(64, 'd');

inline const std::string kTarget = "[[target]]\ngame_id = \"g\"\ndisc_sha256 = \"" + kDiscHash + "\"\n";

// Package header keys, then `top` (more top-level keys), one [[target]] and
// `tables`.
inline std::string manifest(int format_version, const std::string& top, const std::string& tables,
                            const std::string& id = "p", const std::string& version = "1.0.0",
                            const std::string& name = "P", const std::string& target = kTarget) {
  return "format_version = " + std::to_string(format_version) + "\nid = \"" + id +
         "\"\nversion = \"" + version + "\"\nname = \"" + name + "\"\n" + top + "\n" + target +
         tables;
}

// Features f and g; f owns integer options n (0..10, default 0) and m (0..10,
// default 5), boolean b and choice c (lo, hi).
inline const std::string kFeatures = R"(
[[feature]]
id = "f"
name = "F"
[[feature]]
id = "g"
name = "G"
[[option]]
feature = "f"
id = "n"
label = "N"
type = "integer"
min = 0
max = 10
default = 0
[[option]]
feature = "f"
id = "m"
label = "M"
type = "integer"
min = 0
max = 10
default = 5
[[option]]
feature = "f"
id = "b"
label = "B"
type = "boolean"
[[option]]
feature = "f"
id = "c"
label = "C"
type = "choice"
default = "lo"
choice = [{ value = "lo", label = "Lo" }, { value = "hi", label = "Hi" }]
)";

// Writes `text` as <dir>/manifest.toml and reads it.
inline bool read_in(const std::filesystem::path& dir, const std::string& text,
                    KorvalithV4::ModPackage& out, std::string* error) {
  write_text(dir / "manifest.toml", text);
  return KorvalithV4::ModPackageManager::read_manifest(dir / "manifest.toml", out, error);
}

}  // namespace mod_test
