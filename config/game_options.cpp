/*
 * Carries a game's declared options from one session to the next. Arming parses game_options.toml
 * into records, copies them into the file-level tables and reads the saved "name=value" lines
 * back. From then on a guest store to a listed address can be answered with the saved value, and
 * the exit-time save reads the current bytes from guest RAM and writes the file anew. All of these
 * steps share the g_ tables, where g_count bounds every loop and g_have_file switches the
 * replacement on. Configuring must come first: with a count of zero, saving does nothing and
 * stores keep their own value.
 */
#include "config/game_options.h"

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "config/project_root.h"
#include "config/toml_util.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

std::vector<GameOption> load_game_options(const fs::path& path) {
  std::vector<GameOption> out;
  std::error_code ec;
  // The error_code overload does not throw, so a failed status query counts as a missing file and
  // gives an empty list.
  if (path.empty() || !fs::exists(path, ec)) return out;
  const toml::value root = parse_toml_file(path);
  if (!root.is_table() || !root.contains("option")) return out;
  for (const toml::value& o : toml::find(root, "option").as_array()) {
    GameOption g;
    g.name = toml::find<std::string>(o, "name");
    g.addr = parse_hex(toml::find<std::string>(o, "addr"),
                       fmt::format("game_options [[option]] '{}' addr", g.name));
    const int64_t size = toml::find<int64_t>(o, "size");
    // Checked as a 64-bit number before it is narrowed. After the cast 4294967297 would already
    // have become 1 and passed.
    if (size != 1 && size != 2)
      throw std::runtime_error(
          fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", g.name, size));
    g.size = static_cast<uint32_t>(size);
    if (o.contains("init_store_pc"))
      g.init_store_pc = parse_hex(toml::find<std::string>(o, "init_store_pc"),
                                  fmt::format("game_options '{}' init_store_pc", g.name));
    // A range exists only when max is given. Without min the lower bound stays 0, so max = 3 alone
    // accepts 0 to 3, and max = -1 alone is refused below.
    if (o.contains("max")) {
      g.max = toml::find<int64_t>(o, "max");
      if (o.contains("min")) g.min = toml::find<int64_t>(o, "min");
      if (g.max < g.min)
        throw std::runtime_error(
            fmt::format("game_options '{}' max ({}) < min ({})", g.name, g.max, g.min));
      g.has_range = true;
    }
    out.push_back(std::move(g));
  }
  return out;
}

int arm_game_options(const fs::path& game_dir, const std::string& game_id,
                     const fs::path& state_dir) {
  try {
    const fs::path toml_path = game_dir / "game_options.toml";
    const std::vector<GameOption> opts = load_game_options(toml_path);
    // Returning here never reaches game_options_configure, so the store stays as it was.
    if (opts.empty() || game_id.empty()) return 0;
    // The id becomes a file name in the state folder.
    if (!platform::is_safe_file_name(game_id))
      throw std::runtime_error(fmt::format("game id '{}' cannot be used as a file name", game_id));
    const std::string file = (state_dir / (game_id + ".options")).string();
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins, maxs;
    for (const GameOption& o : opts) {
      addrs.push_back(o.addr);
      sizes.push_back(static_cast<uint8_t>(o.size));
      // These pointers borrow from opts, which stays unchanged until the function ends;
      // game_options_configure copies the text into its own table.
      names.push_back(o.name.c_str());
      // An option without a range gets the full 32-bit span, so every value parse_value can return
      // passes the load check.
      mins.push_back(o.has_range ? static_cast<int32_t>(static_cast<uint32_t>(o.min)) : INT_MIN);
      maxs.push_back(o.has_range ? static_cast<int32_t>(static_cast<uint32_t>(o.max)) : INT_MAX);
    }
    const int n = static_cast<int>(opts.size());
    game_options_configure(file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(),
                           maxs.data(), n);
    std::printf("korvalith: game options persistence armed (%d field(s)) -> %s\n", n, file.c_str());
    std::fflush(stdout);
    return n;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvalith: game_options.toml ignored: %s\n", e.what());
    return 0;
  }
}

}  // namespace KorvalithV4

// ---- the options store ----

namespace {

constexpr int kMaxOptions = 32;
constexpr int kFormatVersion = 1;

int g_count = 0;
char g_path[1024];
uint32_t g_addr[kMaxOptions];
uint8_t g_size[kMaxOptions];
char g_name[kMaxOptions][32];
int32_t g_vmin[kMaxOptions];
int32_t g_vmax[kMaxOptions];
// Meaningful only where g_loaded_valid[i] is 1. Configuring clears the valid flags but leaves old
// numbers here.
int32_t g_loaded[kMaxOptions];
uint8_t g_loaded_valid[kMaxOptions];
// Set only when at least one value from the file was accepted, not merely when the file could be
// opened.
int g_have_file = 0;
int g_dbg_fopen = 0;
int g_dbg_matched = 0;
int g_dbg_rejected = 0;
int g_dbg_ver_bad = 0;

uint8_t (*s_read_byte)(uint32_t) = nullptr;
int (*s_game_started)() = nullptr;

uint8_t read_guest_byte(uint32_t a) {
  return s_read_byte ? s_read_byte(a) : static_cast<uint8_t>(psx_read_byte(a));
}
bool game_started() { return (s_game_started ? s_game_started() : fntrace_is_game_started()) != 0; }

// Puts a two-byte option together low byte first and without sign extension: bytes 0x34 and 0x12
// give 0x1234, saved as 4660.
uint32_t current_value(int i) {
  uint32_t v = read_guest_byte(g_addr[i]);
  if (g_size[i] == 2) v |= static_cast<uint32_t>(read_guest_byte(g_addr[i] + 1)) << 8;
  return v;
}

// strtol with automatic base as it behaves with a 32-bit long: an
// out-of-range value saturates.
int32_t parse_value(const char* text) {
  // Base 0 takes the base from the prefix, so 16, 0x10 and 020 are the same value. Conversion
  // stops at the first character that does not fit, such as the line's newline, and text without
  // digits gives 0.
  long long v = std::strtoll(text, nullptr, 0);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void load_options_file() {
  // Regular files only: a FIFO in its place would wait for a writer.
  std::FILE* f = platform::is_regular_file(g_path) ? std::fopen(g_path, "r") : nullptr;
  if (!f) return;
  g_dbg_fopen = 1;
  int accepted = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    const int32_t v = parse_value(eq + 1);
    // The text before '=' must match in full, so a space in front of '=' makes the line unknown,
    // and unknown lines are passed over.
    if (std::strcmp(line, "format_version") == 0) {
      // With kFormatVersion at 1, a file saying 2 stops the load. Values accepted from earlier
      // lines stay unused, because this return comes before g_have_file is set.
      if (v > kFormatVersion) {
        // Written by a newer runtime: keep its file as it is.
        g_dbg_ver_bad = 1;
        std::fclose(f);
        return;
      }
      continue;
    }
    for (int i = 0; i < g_count; ++i) {
      if (std::strcmp(line, g_name[i]) != 0) continue;
      // Both bounds are inclusive. A value outside them is counted and dropped, not clamped, so
      // the option keeps what the game itself stores.
      if (v >= g_vmin[i] && v <= g_vmax[i]) {
        g_loaded[i] = v;
        g_loaded_valid[i] = 1;
        ++accepted;
      } else {
        ++g_dbg_rejected;
      }
      break;
    }
  }
  std::fclose(f);
  g_dbg_matched = accepted;
  g_have_file = accepted != 0;
}

// Appends into a caller's buffer, never past its end, always NUL-terminated.
struct JsonOut {
  char* buf;
  size_t cap;  // usable characters (size - 1)
  size_t len = 0;

  bool full() const { return len >= cap; }
  // Keeps len <= cap. The buffer has cap + 1 bytes, so the NUL at buf[len] fits even when the text
  // fills it.
  void raw(const char* s, size_t n) {
    size_t room = cap - len;
    if (n > room) n = room;
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  template <typename... A>
  void fmt(const char* f, const A&... a) {
    char tmp[256];
    int n = std::snprintf(tmp, sizeof tmp, f, a...);
    if (n < 0) return;
    raw(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
  }
  void str(const char* s, bool slashes) {
    for (; *s; ++s) {
      // Without the unsigned type, bytes from 0x80 up could be negative and would be taken for
      // control characters.
      unsigned char c = static_cast<unsigned char>(*s);
      if (c == '\\' && slashes) c = '/';
      if (c == '"' || c == '\\') {
        char e[2] = {'\\', static_cast<char>(c)};
        raw(e, 2);
      } else if (c < 0x20) {
        fmt("\\u%04x", c);
      } else {
        char ch = static_cast<char>(c);
        raw(&ch, 1);
      }
    }
  }
};

}  // namespace

int game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                           const char* const* names, const int32_t* mins, const int32_t* maxs,
                           int count) {
  // Zeroed before the arguments are checked, so a refused call leaves the store disarmed instead
  // of running on the previous tables.
  g_count = 0;
  if (path == nullptr || count <= 0) return 0;
  const int n = count < kMaxOptions ? count : kMaxOptions;
  std::snprintf(g_path, sizeof g_path, "%s", path);
  for (int i = 0; i < n; ++i) {
    g_addr[i] = addrs[i];
    g_size[i] = sizes[i] == 2 ? 2 : 1;
    std::snprintf(g_name[i], sizeof g_name[i], "%s", names && names[i] ? names[i] : "f");
    g_vmin[i] = mins ? mins[i] : INT32_MIN;
    g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
    g_loaded_valid[i] = 0;
  }
  g_have_file = g_dbg_fopen = g_dbg_matched = g_dbg_rejected = g_dbg_ver_bad = 0;
  // Must be set before load_options_file, which matches names only against the first g_count
  // entries.
  g_count = n;
  load_options_file();
  return n;
}

void game_options_save_now() {
  if (g_count <= 0) return;
  // Before the game starts, guest RAM does not hold the options yet; and a
  // file from a newer runtime is not ours to replace.
  if (!game_started() || g_dbg_ver_bad) return;
  uint32_t values[kMaxOptions];
  bool any = false;
  for (int i = 0; i < g_count; ++i) {
    values[i] = current_value(i);
    any |= values[i] != 0;
  }
  // A first session whose options are all zero creates no file. Once a file has supplied a value,
  // zeros are written too, so an option set back to 0 is remembered.
  if (!any && !g_have_file) return;
  std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
  text += fmt::format("format_version={}\n", kFormatVersion);
  for (int i = 0; i < g_count; ++i) text += fmt::format("{}={}\n", g_name[i], values[i]);
  std::string err;
  if (!platform::write_file_atomic(g_path, text, &err))
    std::fprintf(stderr, "korvalith: game options not saved: %s\n", err.c_str());
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value) {
  if (!g_have_file) return value;
  for (int i = 0; i < g_count; ++i) {
    // Compares the low 29 bits, so 0x80012340, 0xA0012340 and 0x00012340 name the same RAM byte.
    // The first matching entry decides.
    if ((g_addr[i] & 0x1FFFFFFFu) != (addr & 0x1FFFFFFFu)) continue;
    return g_loaded_valid[i] ? static_cast<uint32_t>(g_loaded[i]) : value;
  }
  return value;
}

int game_options_debug_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  JsonOut o{buf, static_cast<size_t>(size) - 1};
  buf[0] = '\0';
  o.fmt(
      "{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,"
      "\"version_rejected\":%d,\"format_version\":%d,\"path\":\"",
      g_count, g_have_file, g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad,
      kFormatVersion);
  o.str(g_path, true);
  o.raw("\",\"fields\":[", 12);
  // Once the buffer is full further writes add nothing, so a small buffer receives a cut-off text
  // instead of an overrun.
  for (int i = 0; i < g_count && !o.full(); ++i) {
    o.fmt("%s{\"name\":\"", i ? "," : "");
    o.str(g_name[i], false);
    o.fmt(
        "\",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,"
        "\"cur\":%u}",
        g_addr[i], g_size[i], g_vmin[i], g_vmax[i], static_cast<uint32_t>(g_loaded[i]),
        g_loaded_valid[i], current_value(i));
  }
  o.raw("]}", 2);
  return static_cast<int>(o.len);
}

void game_options_set_hooks_for_tests(uint8_t (*read_byte)(uint32_t), int (*game_started)()) {
  s_read_byte = read_byte;
  s_game_started = game_started;
}
