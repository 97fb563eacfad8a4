#include "config/toml_util.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

#include "config/project_root.h"
#include "platform/file_util.h"

namespace KorvalithV4 {

namespace {

// The TOML parser descends recursively into arrays and inline tables; a few
// thousand levels exhaust the host stack. Real configuration files nest a
// handful of levels, so anything past this is refused before parsing.
constexpr int kMaxNesting = 64;

// Walks the text the way the TOML grammar splits it into strings, comments
// and the rest, and returns the deepest bracket nesting seen outside strings
// and comments.
int max_bracket_nesting(const std::string& t) {
  int depth = 0, worst = 0;
  size_t i = 0;
  const size_t n = t.size();
  auto starts = [&](size_t at, const char* lit) { return t.compare(at, 3, lit) == 0; };
  while (i < n) {
    char c = t[i];
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
    } else if (c == '"' && starts(i, "\"\"\"")) {
      i += 3;
      while (i < n && !starts(i, "\"\"\"")) i += (t[i] == '\\') ? 2 : 1;
      i += 3;
    } else if (c == '\'' && starts(i, "'''")) {
      i += 3;
      while (i < n && !starts(i, "'''")) ++i;
      i += 3;
    } else if (c == '"') {
      ++i;
      while (i < n && t[i] != '"' && t[i] != '\n') i += (t[i] == '\\') ? 2 : 1;
      ++i;
    } else if (c == '\'') {
      ++i;
      while (i < n && t[i] != '\'' && t[i] != '\n') ++i;
      ++i;
    } else {
      if (c == '[' || c == '{') {
        if (++depth > worst) worst = depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
    }
  }
  return worst;
}

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included), or npos. TOML text must be UTF-8, and the
// parser reads past the end of its buffer on some broken sequences, so they
// never reach it.
size_t first_bad_utf8(const std::string& t) {
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return i;
    if (n - i < len) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string::npos;
}

}  // namespace

toml::value parse_toml_text(const std::string& text, const std::string& name) {
  if (size_t bad = first_bad_utf8(text); bad != std::string::npos)
    throw toml::syntax_error(fmt::format("[error] not valid UTF-8 at byte offset {}", bad),
                             toml::source_location());
  if (max_bracket_nesting(text) > kMaxNesting)
    throw toml::syntax_error(
        fmt::format("[error] arrays or inline tables nested deeper than {} levels", kMaxNesting),
        toml::source_location());
  std::istringstream is(text);
  return toml::parse(is, name);
}

toml::value parse_toml_file(const std::filesystem::path& path) {
  std::string text, err;
  if (!platform::read_text_file_capped(path, kConfigFileMaxBytes, text, &err))
    throw std::runtime_error(err);
  return parse_toml_text(text, path.string());
}

std::string toml_quote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

bool valid_utf8(const std::string& text) { return first_bad_utf8(text) == std::string::npos; }

uint32_t hex_key(const toml::value& table, const char* key, const std::string& context) {
  return parse_hex(toml::find<std::string>(table, key), context);
}

void hex_list(const toml::value& table, const char* key, const std::string& context,
              std::vector<uint32_t>& out) {
  std::vector<std::string> items;
  if (!get_opt(table, key, items)) return;
  for (const std::string& s : items) out.push_back(parse_hex(s, context));
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace KorvalithV4
