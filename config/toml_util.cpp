#include "config/toml_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "config/project_root.h"
#include "platform/file_util.h"

namespace KorvalithV4 {

namespace {

// Work estimate units: every shape of text we measured costs the parser no
// more than 5 ns per unit on a desktop core (gcc -O2, the machine loaded), so
// the limit is a quarter of a second there and half a second on a core half
// as fast. Each byte costs; a byte of a string more (its bytes are copied a
// few times), an escape much more (the parser formats a message each time it
// looks for one), a byte of a key more (it is lexed as a dotted key first),
// of a table header's key path most (it is lexed five times over, a region
// object per byte each time). Besides, for every key or value it reads, the
// parser rescans the line the key or value starts on, and the comment-only
// lines right above it (looking for the value's comments); for a basic
// string and for the keys and values of a table it also copies the line into
// a message it then drops. A message of a line past kLongLine outgrows the
// allocator's heap and is mapped afresh every time, at about ten times the
// cost per byte. (The line a multi-line value ends on is read again too, but
// a line ends at most one string and 64 containers, which the cost per byte
// covers.)
constexpr uint64_t kCostPerByte = 25;
constexpr uint64_t kCostPerStringByte = 20;   // besides kCostPerByte
constexpr uint64_t kCostPerEscape = 150;
constexpr uint64_t kCostPerHeaderByte = 140;  // a byte between a header's brackets
constexpr uint64_t kCostPerKeyByte = 25;      // a byte of a key of the top table
constexpr uint64_t kCostPerAtom = 1600;
constexpr uint64_t kCostPerMultiLine = 1600;  // a multi-line string, besides its bytes
constexpr uint64_t kCostPerHeader = 3000;     // a table header, besides its keys
constexpr uint64_t kCostPerCopy = 50;         // an array or inline table copied whole
// Line costs in eighths of a unit per byte of the line: a rescan (of the line
// and the comments above it), most for the keys and values of the top table
// (the parser tries the other key forms first); and a message (of the line
// alone), short or long.
constexpr uint64_t kScanTopAtom = 48;
constexpr uint64_t kScanOther = 3;
constexpr uint64_t kMessageShort = 3;
constexpr uint64_t kMessageLong = 45;
constexpr uint64_t kLongLine = 24 << 10;
// A long file name is copied into every region object the parser makes.
constexpr uint64_t kNameBytesPerWhole = 512;

bool bare_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+' || c == ':';
}

// Bytes TOML allows inside a string besides the printable ones: tab, and
// in multi-line strings the line break (CR only before LF).
bool string_byte_ok(const std::string_view t, size_t i, bool multi_line) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == '\t' || (c >= 0x20 && c != 0x7F)) return true;
  if (!multi_line) return false;
  return c == '\n' || (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n');
}

// Index just past the string that starts at `i` (a quote). The end is never
// later than the parser's: where the text stops being a valid string the scan
// stops too, and the parser fails at that byte, so everything after it is
// counted as if it were structure.
struct StringScan {
  uint64_t escapes = 0;
  bool multi_line = false;
};
size_t skip_string(const std::string_view t, size_t i, StringScan& scan) {
  const size_t n = t.size();
  const char q = t[i];
  const bool basic = q == '"';
  // Quotes in a row, counted up to five (an opening needs three, a closing
  // takes at most five): a long row is not read again for every string that
  // starts in it.
  auto run = [&](size_t at) {
    size_t k = at;
    while (k < n && t[k] == q && k - at < 5) ++k;
    return k - at;
  };
  if (run(i) >= 3) {
    // Multi-line: the closing three quotes may carry one or two more that
    // belong to the text, so a run of up to five ends it.
    scan.multi_line = true;
    i += 3;
    while (i < n) {
      if (t[i] == q) {
        const size_t r = run(i);
        if (r >= 3) return i + std::min<size_t>(r, 5);
        i += r;
      } else if (basic && t[i] == '\\') {
        ++scan.escapes;
        i += 2;
      } else if (string_byte_ok(t, i, true)) {
        ++i;
      } else {
        return i;
      }
    }
    return n;
  }
  ++i;
  while (i < n) {
    if (t[i] == q) return i + 1;
    if (basic && t[i] == '\\')
      ++scan.escapes, i += 2;
    else if (string_byte_ok(t, i, false))
      ++i;
    else
      return i;
  }
  return n;
}

}  // namespace

TomlShape measure_toml_shape(std::string_view t, size_t name_bytes) {
  TomlShape shape;
  const size_t n = t.size();
  shape.cost = n * kCostPerByte;
  struct Level {
    int base = 0;           // value depth of the container's contents
    int key_chain = 0;      // parts of the key being assigned at this level
    bool inline_table = false;
  };
  Level levels[kTomlMaxNesting + 2];
  int d = 0;
  int chain = 0;            // parts of the dotted run being read
  bool after_dot = false;
  bool eq_on_line = false;  // at the top level: a header can only start a line
  int header = 0;           // inside a table header: brackets it opened
  size_t header_start = 0;  // and the offset just past its first bracket
  // The line being read (lines end at every line feed, inside strings too,
  // as the parser counts them).
  struct Line {
    size_t start = 0;        // offset of its first byte
    uint64_t number = 1;
    uint64_t scan = 0;       // rescan costs of the keys, values and brackets on it
    uint64_t messages = 0;   // how many of them copy the line into a message
    uint64_t values = 0;     // how many in all
    uint64_t above = 0;      // bytes of the comment-only lines right above it
  } line;
  auto end_line = [&](size_t at) {  // `at`: its line feed, or the end of the text
    const uint64_t bytes = (at < n ? at + 1 : n) - line.start;
    const uint64_t message = bytes >= kLongLine ? kMessageLong : kMessageShort;
    const uint64_t cost = (line.scan * (bytes + line.above) + line.messages * message * bytes) / 8;
    shape.cost += cost;
    if (cost > shape.line_cost) {
      shape.line_cost = cost;
      shape.line = line.number;
      shape.line_values = line.values;
      shape.line_bytes = bytes + line.above;
    }
    // A line whose first byte past blanks opens a comment adds to the run of
    // comment lines the parser reads again for a value on the next line.
    size_t k = line.start;
    while (k < at && (t[k] == ' ' || t[k] == '\t')) ++k;
    line.above = k < at && t[k] == '#' ? line.above + bytes : 0;
    line.start = at + 1;
    ++line.number;
    line.scan = 0;
    line.messages = 0;
    line.values = 0;
  };
  auto on_line = [&](uint64_t scan, bool message) {
    line.scan += scan;
    line.messages += message;
    ++line.values;
  };
  // Keys and values of a table cost most, strings in an array less.
  auto atom = [&](bool basic_string) {
    chain = after_dot ? chain + 1 : 1;
    after_dot = false;
    shape.max_key_depth = std::max(shape.max_key_depth, chain);
    shape.max_depth = std::max(shape.max_depth, levels[d].base + chain);
    shape.cost += kCostPerAtom;
    const bool table = d == 0 || levels[d].inline_table;
    on_line(d == 0 ? kScanTopAtom : kScanOther, table || basic_string);
  };
  // A key of the top table: before the '=' on its line, outside a header.
  auto top_key = [&] { return d == 0 && !eq_on_line && header == 0; };
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string cut short by a byte TOML refuses: the byte is read as
      // structure below.
      StringScan scan;
      const size_t end = std::max(skip_string(t, i, scan), i + 1);
      atom(c == '"');
      if (top_key()) shape.cost += (end - i) * kCostPerKeyByte;
      // A multi-line string's bytes cost twice: it is lexed once more.
      shape.cost += (end - i) * kCostPerStringByte * (scan.multi_line ? 2 : 1) +
                    scan.escapes * kCostPerEscape + (scan.multi_line ? kCostPerMultiLine : 0);
      const std::string_view s = t.substr(0, end);
      for (size_t k = s.find('\n', i); k != std::string_view::npos; k = s.find('\n', k + 1))
        end_line(k);
      i = end;
      continue;
    }
    if (bare_char(static_cast<unsigned char>(c))) {
      const size_t start = i;
      while (i < n && bare_char(static_cast<unsigned char>(t[i]))) ++i;
      atom(false);
      if (top_key()) shape.cost += (i - start) * kCostPerKeyByte;
      continue;
    }
    ++i;
    if (c == ' ' || c == '\t') continue;
    if (c == '.') {
      after_dot = true;
      continue;
    }
    const int key_chain = chain;
    chain = 0;
    after_dot = false;
    switch (c) {
      case '=':
        levels[d].key_chain = key_chain;
        if (d == 0) eq_on_line = true;
        header = 0;
        break;
      case '[':
        // A table header opens with one or two brackets at the start of a
        // line; it is a key path, not a value.
        if (d == 0 && !eq_on_line && header < 2 && (header == 0 || t[i - 2] == '[')) {
          if (header++ == 0) {
            shape.cost += kCostPerHeader;
            header_start = i;
          }
          break;
        }
        [[fallthrough]];
      case '{': {
        header = 0;
        if (d == kTomlMaxNesting) {
          shape.max_nesting = d + 1;
          return shape;
        }
        // A container costs what a key or value does, and the parser copies
        // it whole once for every container it is in.
        shape.cost += kCostPerAtom + kCostPerCopy * uint64_t(d);
        on_line(kScanOther, false);
        Level& next = levels[d + 1];
        next = Level{};
        next.inline_table = c == '{';
        next.base = levels[d].base + levels[d].key_chain + 1;
        shape.max_depth = std::max(shape.max_depth, next.base);
        ++d;
        shape.max_nesting = std::max(shape.max_nesting, d);
        break;
      }
      case ']':
      case '}':
        if (header > 0 && d == 0) {
          // The header's key path is the base of the keys under it; an
          // array of tables adds one level.
          levels[0].base = key_chain + header - 1;
          shape.cost += (i - header_start) * kCostPerHeaderByte;
          shape.max_depth = std::max(shape.max_depth, levels[0].base + 1);
          header = 0;
        } else if (d > 0) {
          --d;
        }
        break;
      case '\n':
        end_line(i - 1);
        if (d == 0) {
          eq_on_line = false;
          levels[0].key_chain = 0;
        }
        header = 0;
        break;
      case ',':
        levels[d].key_chain = 0;
        break;
      default:
        break;
    }
  }
  end_line(n);
  shape.cost += shape.cost / kNameBytesPerWhole * name_bytes;
  return shape;
}

namespace {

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
  const TomlShape shape = measure_toml_shape(text, name.size());
  if (shape.max_nesting > kTomlMaxNesting)
    throw toml::syntax_error(fmt::format("[error] arrays or inline tables nested deeper than {} levels",
                                         kTomlMaxNesting),
                             toml::source_location());
  if (shape.max_key_depth > kTomlMaxKeyDepth)
    throw toml::syntax_error(
        fmt::format("[error] a dotted key has more than {} parts", kTomlMaxKeyDepth),
        toml::source_location());
  if (shape.max_depth > kTomlMaxDepth)
    throw toml::syntax_error(
        fmt::format("[error] tables and arrays nested deeper than {} levels", kTomlMaxDepth),
        toml::source_location());
  if (shape.cost > kTomlMaxCost) {
    // Name the line when it alone is most of the work: that is what to fix.
    const std::string worst =
        shape.line_cost > shape.cost / 2
            ? fmt::format("; line {} holds {} keys, values or brackets, and the parser reads "
                          "its {} bytes (with the comment lines above it) again for each",
                          shape.line, shape.line_values, shape.line_bytes)
            : "";
    throw toml::syntax_error(
        fmt::format("[error] too large or too many keys, values or long arrays to read in "
                    "reasonable time (work estimate {}, at most {}{})",
                    shape.cost, kTomlMaxCost, worst),
        toml::source_location());
  }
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
