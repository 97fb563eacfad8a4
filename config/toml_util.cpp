#include "config/toml_util.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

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

}  // namespace

toml::value parse_toml_text(const std::string& text, const std::string& name) {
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

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace KorvalithV4
