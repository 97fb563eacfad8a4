// Reading configuration files into toml11 documents, shared by every reader
// in this folder.
#pragma once
#include <toml.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace KorvalithV4 {

// Configuration files are small; anything larger is refused before reading.
constexpr uint64_t kConfigFileMaxBytes = 16ull << 20;

// Parses TOML text. Throws toml::syntax_error for malformed text, including
// nesting deeper than the parser can take on the host stack.
toml::value parse_toml_text(const std::string& text, const std::string& name);

// Reads a file of at most kConfigFileMaxBytes and parses it. A file that
// cannot be read throws std::runtime_error naming it; malformed text throws
// toml::syntax_error.
toml::value parse_toml_file(const std::filesystem::path& path);

// Lower-cases ASCII letters.
std::string ascii_lower(std::string s);

}  // namespace KorvalithV4
