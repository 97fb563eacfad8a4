#include "config/toml_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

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
// The parser reads under a short name of its own; then each key, value and
// table is given a region object under the file's name, the name copied.
constexpr uint64_t kCostPerRepoint = 40;
constexpr uint64_t kNameBytesPerUnit = 4;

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
  uint64_t values = 0;  // keys, values and tables in all
  auto on_line = [&](uint64_t scan, bool message) {
    line.scan += scan;
    line.messages += message;
    ++line.values;
    ++values;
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
            ++values;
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
  shape.cost += values * (kCostPerRepoint + name_bytes / kNameBytesPerUnit);
  return shape;
}

namespace {

// ---- long lines broken for the parser ----

// The text the parser is given: the file's own, with a line feed after each
// array comma of a long line. Where a blank follows the comma it becomes the
// line feed, so offsets stay; otherwise one is inserted.
struct Unfolded {
  std::string text;
  std::vector<size_t> inserted;  // offsets in `text` of the line feeds added, ascending
  bool changed = false;
  // The file's own offset of offset `r` of `text` (an added line feed: of the
  // byte after it).
  size_t original(size_t r) const {
    return r - size_t(std::lower_bound(inserted.begin(), inserted.end(), r) - inserted.begin());
  }
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// Array commas, found the way the grammar reads the text: strings and
// comments are skipped whole, table headers and keys hold no arrays, and an
// inline table, where TOML allows no line break, is kept whole with all it
// holds. Text the grammar cannot read stops the search where it goes wrong
// (the parser fails there or earlier).
Unfolded unfold_long_arrays(std::string_view t) {
  const size_t n = t.size();
  struct Open {
    bool table;  // an inline table, else an array
    bool value;  // in a table: after a key's '='
  };
  std::vector<Open> open;
  int tables = 0;
  bool in_value = false;  // at the top: after a key's '=' on this line
  bool lost = false;
  size_t line_start = 0;
  std::vector<size_t> cuts, commas;  // on this line; on the long lines so far
  auto end_line = [&](size_t at) {   // `at`: its line feed, or the end of the text
    if (at - line_start >= kTomlUnfoldLine) commas.insert(commas.end(), cuts.begin(), cuts.end());
    cuts.clear();
    line_start = at + 1;
  };
  auto push = [&](bool table) {
    if (open.size() == size_t(kTomlMaxNesting)) {
      lost = true;  // refused for its depth anyway
      return;
    }
    open.push_back({table, false});
    tables += table;
  };
  auto pop = [&] {
    tables -= open.back().table;
    open.pop_back();
  };
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      StringScan scan;
      const size_t end = std::max(skip_string(t, i, scan), i + 1);
      // Only the string's own bytes are searched: a long line holds many.
      const std::string_view s = t.substr(0, end);
      for (size_t k = s.find('\n', i); k != std::string_view::npos; k = s.find('\n', k + 1))
        end_line(k);
      i = end;
      continue;
    }
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    ++i;
    if (c == '\n') {
      end_line(i - 1);
      if (open.empty()) in_value = false;
      continue;
    }
    if (lost) continue;
    if (open.empty()) {
      // A header's brackets, and anything before a key's '=', are no arrays.
      if (!in_value)
        in_value = c == '=';
      else if (c == '[' || c == '{')
        push(c == '{');
      else if (c == ']' || c == '}')
        lost = true;
      continue;
    }
    Open& top = open.back();
    if (top.table && !top.value) {
      if (c == '=')
        top.value = true;
      else if (c == '}')
        pop();
      else if (c == '[' || c == '{' || c == ']')
        lost = true;
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        push(c == '{');
        break;
      case ']':
      case '}':
        if ((c == '}') != top.table)
          lost = true;
        else
          pop();
        break;
      case ',':
        if (top.table)
          top.value = false;
        else if (tables == 0)
          cuts.push_back(i - 1);
        break;
      default:
        break;
    }
  }
  end_line(n);

  Unfolded u;
  u.text.reserve(n + commas.size());
  size_t from = 0;
  for (const size_t comma : commas) {
    // Nothing to break where the line ends anyway.
    size_t k = comma + 1;
    while (k < n && blank(t[k])) ++k;
    if (k == n || t[k] == '\n' || t[k] == '\r' || t[k] == '#') continue;
    u.text.append(t, from, comma + 1 - from);
    from = comma + 1;
    if (blank(t[from])) ++from;
    else u.inserted.push_back(u.text.size());
    u.text += '\n';
    u.changed = true;
  }
  u.text.append(t, from, n - from);
  return u;
}

// Offsets of the first byte of every line.
std::vector<size_t> line_starts(std::string_view t) {
  std::vector<size_t> starts{0};
  for (size_t k = t.find('\n'); k != std::string_view::npos; k = t.find('\n', k + 1))
    starts.push_back(k + 1);
  return starts;
}

// Line (from 1) holding offset `at`.
size_t line_of(const std::vector<size_t>& starts, size_t at) {
  return size_t(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin());
}

std::string_view line_text(std::string_view t, const std::vector<size_t>& starts, size_t line) {
  const size_t from = starts[line - 1];
  const size_t end = std::min(t.find('\n', from), t.size());
  return t.substr(from, end - from);
}

// The parser's own text of the file, which it ends with a line feed.
std::string as_parsed(std::string_view t) {
  std::string s(t);
  if (!s.empty() && s.back() != '\n' && s.back() != '\r') s += '\n';
  return s;
}

// The parser parses under this short name (a longer one is copied into every
// region object it makes, a quarter of its time on a file of short values);
// the file's own name goes back into its messages and its document.
constexpr const char* kParseName = "\x01toml";

// The parser's message as it would read for the file itself: each place it
// names, drawn as
//    --> NAME
//   {W+1 blanks} |
//    {line, right-aligned in W} | {that line}
//   {W+1 blanks} | {column-1 blanks}{^--- or ~~~} {note}
// (more places after " ...", hints after a last "{W+1 blanks} |"), is moved
// to the file's line and column, and the name is the file's. A place drawn
// from other text than the parsed file (the parser re-reads some tokens on
// their own) is left as it is.
std::string map_message(const std::string& message, const Unfolded& u, std::string_view file,
                        const std::string& name) {
  std::vector<std::string> lines;
  for (size_t from = 0;;) {
    const size_t end = message.find('\n', from);
    lines.push_back(message.substr(from, end == std::string::npos ? end : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  const std::string parsed = as_parsed(u.text), own = as_parsed(file);
  const std::vector<size_t> pstarts = line_starts(parsed), ostarts = line_starts(own);
  const std::string arrow = std::string(" --> ") + kParseName;
  struct Place {
    size_t at;     // index of its line number's line
    size_t width;  // W
    size_t line;   // the file's line
    std::string number_line, mark_line;
    bool cut = false;  // no mark line follows
  };
  std::vector<Place> places;
  for (size_t j = 0; j < lines.size(); ++j) {
    const std::string& a = lines[j];
    size_t d = 1;
    while (d < a.size() && a[d] == ' ') ++d;
    const size_t digits = d;
    while (d < a.size() && std::isdigit(static_cast<unsigned char>(a[d]))) ++d;
    if (a.empty() || a[0] != ' ' || d == digits || d - digits > 9 || a.compare(d, 3, " | ") != 0)
      continue;
    if (j + 1 == lines.size()) {
      // The message ends in this line: the parser's text of it stopped at a
      // NUL byte of the line.
      const size_t line = std::stoul(a.substr(digits, d - digits));
      const std::string shown = a.substr(d + 3);
      if (line < 1 || line > pstarts.size()) continue;
      const std::string_view parsed_line = line_text(parsed, pstarts, line);
      if (parsed_line.substr(0, shown.size()) != shown || parsed_line.size() <= shown.size() ||
          parsed_line[shown.size()] != '\0')
        continue;
      Place p{j, d - 1, line_of(ostarts, u.original(pstarts[line - 1])), a, ""};
      const std::string_view own_line = line_text(own, ostarts, p.line);
      p.number_line = std::string(own_line.substr(0, own_line.find('\0')));
      p.cut = true;
      places.push_back(std::move(p));
      continue;
    }
    const std::string& b = lines[j + 1];
    if (b.size() < d + 3 || b.find_first_not_of(' ') != d + 1 || b.compare(d, 3, " | ") != 0)
      continue;
    const size_t width = d - 1;
    const size_t line = std::stoul(a.substr(digits, d - digits));
    const std::string shown = a.substr(d + 3);
    const size_t pad = b.find_first_not_of(' ', d + 3);
    if (pad == std::string::npos) continue;
    const size_t column = pad - (d + 3) + 1;
    const bool caret = b.compare(pad, 4, "^---") == 0;
    const size_t tildes = caret ? 0 : b.find_first_not_of('~', pad) - pad;
    if (!caret && tildes == 0) continue;
    const std::string note = b.substr(pad + (caret ? 4 : tildes));
    Place p{j, width, line, a, b};
    if (line >= 1 && line <= pstarts.size() && line_text(parsed, pstarts, line) == shown &&
        column <= shown.size() + 1) {
      const size_t at = pstarts[line - 1] + column - 1;
      const size_t o = u.original(at);
      p.line = line_of(ostarts, o);
      const std::string_view own_line = line_text(own, ostarts, p.line);
      const size_t o_column = o - ostarts[p.line - 1] + 1;
      std::string mark = "^---";
      if (!caret) {
        // The parser cuts a place at its line's length; one cut where a
        // line feed was added goes on to the end of the file's line.
        const bool cut = tildes >= shown.size() && at + tildes < parsed.size();
        const size_t size = cut ? own_line.size() : u.original(at + tildes) - o;
        mark = std::string(std::max<size_t>(1, std::min(size, own_line.size())), '~');
      }
      p.number_line = std::string(own_line);
      p.mark_line = std::string(o_column - 1, ' ') + mark + note;
    } else {
      p.number_line = shown;
      p.mark_line = b.substr(d + 3);
    }
    places.push_back(std::move(p));
    ++j;
  }
  // Each " --> " starts the places of one drawing, which share a width.
  auto digits_of = [](size_t v) { return std::to_string(v).size(); };
  size_t next = 0;
  for (size_t j = 0; j < lines.size();) {
    if (lines[j].rfind(" --> ", 0) != 0) {
      ++j;
      continue;
    }
    size_t end = j + 1;
    while (end < lines.size() && lines[end].rfind(" --> ", 0) != 0) ++end;
    if (lines[j] == arrow) lines[j] = " --> " + name;
    size_t first = next, width = 0, old_width = 0;
    while (next < places.size() && places[next].at < end) {
      width = std::max(width, digits_of(places[next].line));
      old_width = places[next].width;
      ++next;
    }
    if (next > first) {
      const std::string old_bar(old_width + 1, ' '), bar(width + 1, ' ');
      for (size_t k = j + 1; k < end; ++k)
        if (lines[k].rfind(old_bar + " |", 0) == 0) lines[k] = bar + lines[k].substr(old_bar.size());
      for (size_t k = first; k < next; ++k) {
        const Place& p = places[k];
        const std::string num = std::to_string(p.line);
        lines[p.at] = " " + std::string(width - num.size(), ' ') + num + " | " + p.number_line;
        if (!p.cut) lines[p.at + 1] = bar + " | " + p.mark_line;
      }
    }
    j = end;
  }
  std::string out;
  for (size_t j = 0; j < lines.size(); ++j) out += (j ? "\n" : "") + lines[j];
  return out;
}

// Every value of the document points into the text it was parsed from, for
// the messages drawn later (a wrong type, a missing key): each is pointed at
// the same bytes of the file's own text instead, under the file's own name.
void repoint(toml::value& v, const toml::detail::location& file,
             const std::shared_ptr<const std::vector<char>>& parsed, const Unfolded& u) {
  const auto* reg = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
  if (reg && reg->source() == parsed) {
    const size_t first = u.original(size_t(reg->first() - reg->begin()));
    const size_t last = u.original(size_t(reg->last() - reg->begin()));
    toml::detail::change_region(
        v, toml::detail::region(file, file.begin() + std::ptrdiff_t(first),
                                file.begin() + std::ptrdiff_t(last)));
  }
  if (v.is_table())
    for (auto& [key, e] : v.as_table()) repoint(e, file, parsed, u);
  else if (v.is_array())
    for (toml::value& e : v.as_array()) repoint(e, file, parsed, u);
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

namespace {

TomlShape measure_unfolded(const Unfolded& u, std::string_view text, size_t name_bytes) {
  TomlShape shape = measure_toml_shape(u.changed ? std::string_view(u.text) : text, name_bytes);
  if (u.changed && shape.line > 0) {
    // Back to the file's own line.
    const std::vector<size_t> starts = line_starts(u.text);
    if (shape.line <= starts.size())
      shape.line = line_of(line_starts(text), u.original(starts[shape.line - 1]));
  }
  return shape;
}

}  // namespace

TomlShape measure_toml_read(std::string_view text, size_t name_bytes) {
  return measure_unfolded(unfold_long_arrays(text), text, name_bytes);
}

toml::value parse_toml_text(const std::string& text, const std::string& name) {
  if (size_t bad = first_bad_utf8(text); bad != std::string::npos)
    throw toml::syntax_error(fmt::format("[error] not valid UTF-8 at byte offset {}", bad),
                             toml::source_location());
  const Unfolded u = unfold_long_arrays(text);
  const std::string& parsed = u.changed ? u.text : text;
  const TomlShape shape = measure_unfolded(u, text, name.size());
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
    throw TomlTooLarge(fmt::format(
        "too large to read: the parser's work on it is estimated at {} units, past the {} "
        "allowed{}",
        shape.cost, kTomlMaxCost, worst));
  }
  toml::value doc;
  try {
    std::istringstream is(parsed);
    doc = toml::parse(is, kParseName);
  } catch (const toml::syntax_error& e) {
    throw toml::syntax_error(map_message(e.what(), u, text, name), e.location());
  } catch (const toml::internal_error& e) {
    throw toml::internal_error(map_message(e.what(), u, text, name), e.location());
  }
  if (const auto* reg = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(doc))) {
    // A copy: the root's own region, which holds the text too, goes first.
    const std::shared_ptr<const std::vector<char>> parsed_text = reg->source();
    const toml::detail::location file(name, as_parsed(text));
    repoint(doc, file, parsed_text, u);
  }
  return doc;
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
