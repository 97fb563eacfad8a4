/*
 * Supplies the configuration readers with path, name and number conversions, and edits one boolean
 * in a game.toml. The conversions keep no state and do not depend on each other. The edit reads
 * the whole file, splits it into lines, changes or adds one line in the first [controller] table
 * and hands the joined text to a single atomic write. Errors take two routes: the root search and
 * the hex conversion throw, while the edit prints file errors and returns false.
 */
#include "config/project_root.h"

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

fs::path find_project_root(const fs::path& config_path) {
  static const char* const kIndicators[] = {".gitignore", ".git", "CMakeLists.txt"};
  // Made absolute first, because a bare "game.toml" has no parent folder to start from.
  const fs::path fallback = fs::absolute(config_path).parent_path();
  fs::path dir = fallback;
  for (int level = 0; level < 8; ++level) {
    for (const char* ind : kIndicators) {
      // Any entry counts, a dangling link included. A missing entry (or a
      // missing folder on the way) is absent; any other failure, such as a
      // folder we may not read, throws.
      if (fs::exists(fs::symlink_status(dir / ind))) return dir;
    }
    fs::path parent = dir.parent_path();
    // The root folder is its own parent, so this ends the climb early on a short path.
    if (parent == dir) break;
    dir = parent;
  }
  return fallback;
}

// Needs at least four characters in s and a lower-case suffix of exactly four. Only ASCII letters
// are folded, whatever the locale.
static bool ends_with_nocase(const std::string& s, const char* suffix4) {
  for (int i = 0; i < 4; ++i) {
    char c = s[s.size() - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix4[i]) return false;
  }
  return true;
}

// Removes one suffix at most: "GAME.BIN" gives "GAME" and "a.bin.exe" gives "a.bin".
std::string derive_out_stem(const std::string& name) {
  if (name.size() >= 4 && (ends_with_nocase(name, ".bin") || ends_with_nocase(name, ".exe")))
    return name.substr(0, name.size() - 4);
  return name;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The C library's base-16 unsigned conversion as it behaves where unsigned
// long is 32 bits: configuration files were written against that, so "-1"
// must stay 0xFFFFFFFF and nine significant digits must overflow here too.
static bool stoul32(const std::string& s, uint32_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // The prefix is skipped only when a hex digit follows it. A lone "0x" is therefore read as the
  // digit 0 with "x" left over, and gives 0.
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      hex_digit(s[i + 2]) >= 0)
    i += 2;
  uint64_t v = 0;
  bool any = false, overflow = false;
  for (; i < s.size(); ++i) {
    int d = hex_digit(s[i]);
    // The first other character ends the number and the rest is ignored, so "80010000 text"
    // converts to 0x80010000.
    if (d < 0) break;
    any = true;
    v = v * 16 + static_cast<uint64_t>(d);
    // The test is on the value, not on the digit count: "0000000080010000" passes, while
    // "100000000" overflows. The flag stays set whatever digits follow.
    if (v > 0xFFFFFFFFull) {
      overflow = true;
      v = 0xFFFFFFFFull;
    }
  }
  if (!any || overflow) return false;
  out = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

uint32_t parse_hex(const std::string& text, const std::string& key) {
  uint32_t v = 0;
  if (!stoul32(text, v))
    throw std::runtime_error(
        fmt::format("config field '{}': expected hex string, got '{}' ({})", key, text, "stoul"));
  return v;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t first_non_blank(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

bool is_header_line(const std::string& line) {
  size_t i = first_non_blank(line);
  return i < line.size() && line[i] == '[';
}

// Takes the text between the first '[' and the first ']'. "[[option]]" yields "[option", so an
// array of tables is never taken for the plain table of that name.
std::string header_name(const std::string& line) {
  size_t open = line.find('[');
  size_t close = line.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

bool upsert_game_toml_controller_bool(const fs::path& path, const char* key, bool value) {
  if (key == nullptr || key[0] == '\0') return false;
  const std::string k = key;
  std::string text;
  std::error_code ec;
  // When there is no file, text stays empty and the append branch below builds a new one.
  if (fs::exists(path, ec)) {
    // A file we cannot read is left alone: rewriting it from nothing would
    // drop everything the user wrote in it.
    std::string err;
    if (!platform::read_text_file_capped(path, 16ull << 20, text, &err)) {
      fmt::print(stderr, "korvalith: {}\n", err);
      return false;
    }
  }
  const std::string new_line = k + " = " + (value ? "true" : "false");

  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const bool ended_with_newline = !text.empty() && text.back() == '\n';
  // A trailing newline leaves one empty piece after it that is not a line.
  if (ended_with_newline) lines.pop_back();

  // lines.size() stands for "no such table".
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_header_line(lines[i]) && header_name(lines[i]) == "controller") {
      header = i;
      break;
    }
  }

  std::string out;
  if (header == lines.size()) {
    out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n[controller]\n" + new_line + "\n";
  } else {
    // The search stops at the next header, so the same key in another table is left alone.
    size_t end = header + 1;
    while (end < lines.size() && !is_header_line(lines[end])) ++end;
    bool replaced = false;
    // Starting at the header puts the key directly below it in an empty table. Otherwise it goes
    // after the last non-blank line: with the header at 4, entries at 5 and 6 and a blank at 7, it
    // is inserted at 7, ahead of the blank.
    size_t last_content = header;
    for (size_t i = header + 1; i < end; ++i) {
      size_t b = first_non_blank(lines[i]);
      if (b == lines[i].size()) continue;
      last_content = i;
      if (lines[i][b] == '#') continue;
      std::string rest = lines[i].substr(b);
      // An '=' must follow the key, so "rumble" does not match "rumble_scale". The first
      // comparison also proves that rest is long enough for the position used in the next ones.
      if (rest.compare(0, k.size(), k) == 0 &&
          (rest.compare(k.size(), 2, " =") == 0 || rest.compare(k.size(), 1, "=") == 0)) {
        lines[i] = new_line;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<long>(last_content) + 1, new_line);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    if (ended_with_newline) out += '\n';
  }

  std::string err;
  if (!platform::write_file_atomic(path, out, &err)) {
    fmt::print(stderr, "korvalith: {}\n", err);
    return false;
  }
  return true;
}

}  // namespace KorvalithV4
