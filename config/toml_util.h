// Reading configuration files into toml11 documents, shared by every reader
// in this folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <toml.hpp>
#include <vector>

namespace KorvalithV4 {

// Configuration files are small; anything larger is refused before reading.
constexpr uint64_t kConfigFileMaxBytes = 16ull << 20;

// What the reader checks before handing text to the TOML parser, which
// recurses once per array or inline table level and whose time grows with
// the square of a dotted key's length and with the bytes of a line times the
// keys and values on it.
constexpr int kTomlMaxNesting = 64;    // arrays and inline tables inside each other
constexpr int kTomlMaxKeyDepth = 32;   // parts of one dotted key or table header
constexpr int kTomlMaxDepth = 128;     // tables and arrays inside each other, all kinds
constexpr uint64_t kTomlMaxCost = 50'000'000;  // at most half a second of parser work

struct TomlShape {
  int max_nesting = 0;    // deepest bracket or brace nesting outside strings and comments
  int max_key_depth = 0;  // most parts of one dotted run of keys
  int max_depth = 0;      // an upper bound on the depth of any value in the document
  uint64_t cost = 0;      // estimated parser work, in the units of kTomlMaxCost
  // The line that costs most: its share of `cost`, its number (from 1), how
  // many keys, values and brackets it holds, and the bytes the parser reads
  // again for each (the line and the comment lines right above it).
  uint64_t line_cost = 0;
  uint64_t line = 0;
  uint64_t line_values = 0;
  uint64_t line_bytes = 0;
};

// Splits the text the way the TOML grammar does (strings of every kind with
// their escapes and closing quotes, comments, the rest) and measures it, for
// a file name of `name_bytes` bytes, exactly as it is given. A nesting past
// kTomlMaxNesting stops the scan at once.
TomlShape measure_toml_shape(std::string_view text, size_t name_bytes = 0);

// The shape of the text as parse_toml_text hands it to the parser: a line of
// kTomlUnfoldLine bytes or more has the arrays on it broken after each comma
// (outside inline tables), one element a line, as TOML allows. The line
// numbers are the text's own.
constexpr size_t kTomlUnfoldLine = 256;
TomlShape measure_toml_read(std::string_view text, size_t name_bytes = 0);

// Valid TOML or not, text the parser would take too long to read (see
// TomlShape). Its message starts "too large to read" and names no file.
struct TomlTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses TOML text. Throws toml::syntax_error for malformed text (and for
// text the parser could not take safely: broken UTF-8, deep nesting), and
// TomlTooLarge. Messages, then and later (a wrong type, a missing key), name
// `name` and the text's own lines, long arrays broken or not.
toml::value parse_toml_text(const std::string& text, const std::string& name);

// Reads a file of at most kConfigFileMaxBytes and parses it. A file that
// cannot be read throws std::runtime_error naming it; malformed text throws
// toml::syntax_error, text too costly to read TomlTooLarge.
toml::value parse_toml_file(const std::filesystem::path& path);

// Strict optional keys: absent leaves `out` alone and returns false; a value
// of the wrong TOML type throws toml11's own error.
template <typename T>
bool get_opt(const toml::value& table, const char* key, T& out) {
  if (!table.contains(key)) return false;
  out = toml::find<T>(table, key);
  return true;
}

// A range check on a TOML integer taken as unsigned, so a negative value is
// always out of range.
inline bool in_range_u(int64_t v, uint64_t lo, uint64_t hi) {
  return static_cast<uint64_t>(v) >= lo && static_cast<uint64_t>(v) <= hi;
}

// A required hex-string key, converted by parse_hex with `context` as the
// key named in its message.
uint32_t hex_key(const toml::value& table, const char* key, const std::string& context);

// An optional array of hex strings, appended to `out` in order.
void hex_list(const toml::value& table, const char* key, const std::string& context,
              std::vector<uint32_t>& out);

// A TOML basic string: quotes, backslashes and every control byte escaped,
// everything else (UTF-8 included) as it is.
std::string toml_quote(const std::string& s);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF), as TOML demands of every document.
bool valid_utf8(const std::string& text);

// Lower-cases ASCII letters.
std::string ascii_lower(std::string s);

}  // namespace KorvalithV4
