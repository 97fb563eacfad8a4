// File helpers of the mod package subsystem: whole-file reads with a size
// limit, the rule that keeps archive and manifest names inside their folder,
// and the lower-case hex texts that name bytes and hashes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KorvalithV4 {

// Largest file read_file accepts (256 MiB).
constexpr uint64_t kModFileMaxBytes = 0x10000000;

// Reads a whole file. Messages: "cannot open <path>", "archive is too large",
// "cannot read <path>".
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
               std::string* error);

// True when a relative name (either separator) stays inside the folder it is
// joined to: 1 to 512 bytes, no leading separator or drive, no NUL or control
// byte, and after lexical normalisation no empty, "." or ".." component.
bool safe_archive_name(const std::string& name);

// Each byte as two lower-case hex digits.
std::string hex_bytes(const std::vector<uint8_t>& bytes);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string fingerprint_text(std::string_view text);

}  // namespace KorvalithV4
