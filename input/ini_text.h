// Small text helpers shared by the readers of input.ini, keybinds.ini and
// the [Keymap] section of config.ini.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ini_text {

inline constexpr std::string_view kSpace = " \t\r\n\f\v";

// Without the given characters at both ends.
std::string_view trim(std::string_view s, std::string_view chars = kSpace);
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Case-insensitive prefix test.
bool istarts_with(std::string_view s, std::string_view prefix);
// A leading optional sign and decimal digits, as atoi reads them, saturated
// to the int range (0 when there are no digits).
int parse_int(std::string_view s);

// Settings files are small; a larger one is refused rather than read.
inline constexpr uint64_t kMaxSettingsFile = 1u << 20;

// The lines of a text without their line feed, each cut to max_line
// characters.
std::vector<std::string_view> split_lines(std::string_view text, size_t max_line);
// Reads the file whole (at most kMaxSettingsFile bytes). False with *err
// naming the file when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& text, std::string* err);

// True only when the path certainly names nothing (an error while asking is
// not "missing": a file we cannot see must not be replaced by defaults).
bool is_missing(const std::filesystem::path& path);

}  // namespace ini_text
