// Small helpers of the configuration readers: which folder relative paths
// are taken from, the default output stem, the hex converter every address
// key goes through, and the in-place edit of one [controller] boolean.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace KorvalithV4 {

// The nearest of the file's folder and its seven ancestors that holds
// ".gitignore", ".git" or "CMakeLists.txt"; else the file's own folder.
// Throws std::filesystem::filesystem_error when a status query fails for a
// reason other than a missing entry.
std::filesystem::path find_project_root(const std::filesystem::path& config_path);

// name without a trailing ".bin"/".exe" (any case); otherwise unchanged.
std::string derive_out_stem(const std::string& name);

// Hex text (optional sign, optional 0x) as a 32-bit value; throws
// std::runtime_error naming `key` when no digit converts or it overflows.
uint32_t parse_hex(const std::string& text, const std::string& key);

// Sets `key` = value in the [controller] table of a game.toml, keeping the
// rest of the file as written. Returns true when the new text was stored.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key,
                                      bool value);

}  // namespace KorvalithV4
